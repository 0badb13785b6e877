// Shows one page of a print document at a zoom, as a sheet of paper on a grey desk.
#pragma once

#include "ui/print.h"

#include <QAbstractScrollArea>

#include <functional>

namespace ui {

class PrintPreview : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit PrintPreview(QWidget* parent = nullptr);

    PrintDocument& document() { return doc; }
    const PrintDocument& document() const { return doc; }
    // Throws the pages away; one empty page is left.
    void clear();

    // Percent of the paper's real size.
    int zoom() const { return percent; }
    void setZoom(int zoom);
    int zoomIncrement() const { return 10; }

    // 1-based; kept within the document.
    int currentPage() const { return page; }
    void setCurrentPage(int page);
    void firstPage() { setCurrentPage(1); }
    void previousPage() { setCurrentPage(page - 1); }
    void nextPage() { setCurrentPage(page + 1); }
    void lastPage() { setCurrentPage(doc.pageCount()); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    double scale() const;
    QSize sheetSize() const;
    void updateScrollBars();

    PrintDocument doc;
    int percent = 100;
    int page = 1;
};

}  // namespace ui
