// TFPosSetupForm ("外幣找換單據設定") in its two roles:
//   - the receipt layout window: lists the business's named receipt layouts, shows the
//     chosen one in its controls with a sample preview, and adds, saves (and renames) and
//     deletes layouts on the server;
//   - the receipt printer: the exchange desk, the exchange view and the joint print make
//     one without showing it, load a layout into it with setFPosSetup, draw on its preview
//     page and print that page on the receipt printer.
// Every drawing step reads the controls, so a layout takes effect by being loaded into them;
// all of their texts are checked before anything is drawn, so a bad one stops the drawing
// with a message and leaves the page as it was.
#pragma once

#include "client/receipt/receipt_page.h"
#include "client/receipt/receipt_renderer.h"
#include "records/arena.h"
#include "records/receipt_layout.h"
#include "ui/form.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <array>
#include <memory>
#include <vector>

class FPosSetupRequests;
class QGroupBox;
class ReceiptPreview;
class ServerConnection;

namespace ui {
class Button;
class ComboBox;
class Edit;
class ImageView;
class Memo;
}  // namespace ui

// What the window takes from the client's main window and login dialog.
struct FPosSetupContext {
    ServerConnection* connection = nullptr;   // the main window's connection; none for printing
    int receiptPrinterIndex = 0;           // index in the system's printer list; -1: default
    QString startDirectory;                // where "client_help" is
};

class TFPosSetupForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TFPosSetupForm(const FPosSetupContext& context = {}, QWidget* owner = nullptr);
    ~TFPosSetupForm() override;

    // Controls into a record (its name and oid are the caller's), and a record into the
    // controls (its id into layoutId, its version into layoutVersion). getFPosSetup throws
    // FieldError, naming the field, for a bad number text and for text that GBK cannot
    // hold or that is over the server's cap.
    void getFPosSetup(FPosSetup& record);
    void setFPosSetup(const FPosSetup& record);

    // Mode 0: paper, header and foot; 1: paper and header; 2: the foot at currentY.
    void renderHeaderFoot(int mode);
    void renderReceiptBody(const QString& date, const QString& number, const QString& rate,
                           const QString& fromName, const QString& toName,
                           const QString& fromAmount, const QString& toAmount,
                           const QString& rate2, const QString& customer);
    // Prints the preview page on the receipt printer; false (after telling the user) when
    // it could not.
    bool printReceipt();
    // The sample receipt on the preview.
    void refreshClick();

    // The layout the controls show, checked as drawing checks it (FieldError).
    ReceiptLayout receiptLayout() const;
    void setReceiptLayout(const ReceiptLayout& layout);

    // The preview page and the drawing state that the printing callers steer.
    const ReceiptPage& previewPage() const { return page; }
    void clearPreview();
    // The paper size of the page drawn (the joint receipt fits its height to its content).
    void setPageSize(double widthMm, double heightMm);
    bool headerDrawn() const { return renderer.headerDrawn; }
    void setHeaderDrawn(bool drawn) { renderer.headerDrawn = drawn; }
    int currentY() const { return renderer.currentY; }
    void setCurrentY(int y) { renderer.currentY = y; }
    void setReceiptPrinterIndex(int index) { context.receiptPrinterIndex = index; }

    // Block texts and positions.
    ui::Edit* chinese;
    ui::Edit* english;
    ui::Memo* address;
    ui::Edit* title;
    ui::Memo* foot;
    ui::Edit* chineseTop;
    ui::Edit* chineseLeft;
    ui::Edit* englishTop;
    ui::Edit* englishLeft;
    ui::Edit* addressTop;
    ui::Edit* addressLeft;
    ui::Edit* titleTop;
    ui::Edit* titleLeft;
    ui::Edit* footTop;
    ui::Edit* footLeft;
    QGroupBox* table;
    ui::Edit* tableTop;
    ui::Edit* tableLeft;
    ui::Edit* imageTop;
    ui::Edit* imageLeft;
    ui::Button* chineseFont;
    ui::Button* englishFont;
    ui::Button* addressFont;
    ui::Button* titleFont;
    ui::Button* footFont;
    ui::Button* tableFont;
    ui::ImageView* image;
    ui::Button* imageButton;
    ui::Button* deleteImageButton;
    // Paper.
    ui::Edit* pageHeight;
    ui::Edit* pageWidth;
    ui::Edit* printCount;
    // Layouts.
    ui::ComboBox* category;
    ui::Button* insertCategory;
    ui::Button* updateCategory;
    ui::Button* deleteCategory;
    ReceiptPreview* GmPreview1;

    ui::Action* updateAction;
    ui::Action* zoomInAction;
    ui::Action* zoomOutAction;
    ui::Action* savelAction;
    ui::Action* printAction;
    ui::Action* exitAction;
    ui::Action* helpAction;

    // The oid of each item of `category`, in the same order.
    std::vector<int32_t> layoutOids;
    // The id and version of the layout loaded last; sent back with an update.
    QString layoutId;
    int8_t layoutVersion = 0;

  protected:
    void formShow() override;

  private:
    void buildControls();
    void buildActions();

    void categoryChange();
    void insertCategoryClick();
    void updateCategoryClick();
    void deleteCategoryClick();
    void fontClick(ReceiptBlockId block);
    void imageButtonClick();
    void deleteImageButtonClick();
    void updateActionExecute() { refreshClick(); }
    void zoomInActionExecute();
    void zoomOutActionExecute();
    void printActionExecute();
    void exitActionExecute();
    void helpActionExecute();

    // The controls' fonts as stored, with the layout's other values left default.
    ReceiptLayout storedFonts() const;
    void showBlockFont(ReceiptBlockId block);
    void setPicture(const QImage& picture, const QByteArray& jpeg);
    ui::Edit* topEdit(ReceiptBlockId block) const;
    ui::Edit* leftEdit(ReceiptBlockId block) const;
    // The text controls that show a block's font (none for the exchange figures).
    QWidget* textControl(ReceiptBlockId block) const;

    FPosSetupContext context;
    std::unique_ptr<FPosSetupRequests> requests;
    tivraBuffer texts;   // the texts that getFPosSetup puts into records
    std::array<ReceiptFont, receiptBlockCount> fonts{};
    std::array<int32_t, receiptBlockCount> colours{};
    QByteArray pictureJpeg;   // the picture as stored (kept as loaded, so saving loses nothing)
    ReceiptPage page;
    ReceiptRenderer renderer{page};
};
