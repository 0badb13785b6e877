// The layout window's preview: the receipt page drawn as white paper at a zoom in percent
// of its size on a 96-dpi screen, inside a scrolling area.
#pragma once

#include "client/receipt/receipt_page.h"

#include <QScrollArea>

class ReceiptPreview : public QScrollArea {
    Q_OBJECT
  public:
    static constexpr int zoomIncrement = 10;

    explicit ReceiptPreview(const ReceiptPage& page, QWidget* parent = nullptr);

    int zoom() const { return percent; }
    void setZoom(int percent);
    // Shows the page again after it changed.
    void refresh();

  private:
    class Sheet;
    const ReceiptPage& page;
    Sheet* sheet;
    int percent = 50;
};
