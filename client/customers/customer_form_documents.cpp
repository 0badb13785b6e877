// The customer dialog's document pictures: the list, the preview, and adding, replacing
// and removing a document through the picture dialog.
#include "client/customers/customer_documents.h"
#include "client/customers/customer_form.h"
#include "client/customers/image_scan_form.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/guard.h"
#include "ui/image.h"
#include "ui/platform.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScopedValueRollback>

namespace {

// Row 0 of the grid holds the captions, so document rows start at 1. The oid column is 1 pixel
// wide: it goes along with each row but is not read by the user.
constexpr int oidColumn = 0;
constexpr int dateColumn = 1;
constexpr int nameColumn = 2;

}  // namespace

// Lays everything out at fixed coordinates inside documentArea, beside the details. The 302 by 202
// lowered panel frames the 300 by 200 picture with a one-pixel border on each side.
void TCustomerForm::buildDocumentArea() {
    documentLabel = new QLabel(QStringLiteral("文件:"), this);
    documentLabel->setGeometry(410, 14, 100, 22);
    documentArea = new QWidget(this);
    documentArea->setObjectName("documentArea");
    documentArea->setGeometry(410, 40, 374, 546);

    grid = new ui::StringGrid(documentArea);
    grid->setObjectName("grid");
    grid->setGeometry(0, 0, 374, 250);
    grid->setColCount(3);
    grid->setRowTexts(0, {QStringLiteral("ID"), QStringLiteral("日期"), QStringLiteral("名称")});
    grid->setColWidth(oidColumn, 1);
    grid->setColWidth(dateColumn, 80);
    grid->setColWidth(nameColumn, 180);
    grid->setSelectMode(ui::StringGrid::SelectMode::Row);
    // While selectingDocument is set, showDocument and removeDocument can move the selection
    // without this handler fetching a picture. They then make the one request themselves.
    grid->onSelectCell = [this](int, int) {
        if (!selectingDocument) gridClick();
    };
    grid->onDblClick = [this] { photoClick(); };

    photoPanel = new ui::Panel(documentArea);
    photoPanel->setObjectName("photoPanel");
    photoPanel->setCaption(QStringLiteral("証件照片 300X200"));
    photoPanel->setBevel(ui::Panel::Bevel::Lowered);
    photoPanel->setGeometry(0, 262, 302, 202);
    photo = new ui::ImageView(photoPanel);
    photo->setObjectName("photo");
    photo->setGeometry(1, 1, 300, 200);
    photo->setStretch(true);
    photo->setCursor(Qt::PointingHandCursor);
    // Clicks on the preview reach eventFilter, which opens the picture dialog for the selected
    // row.
    photo->installEventFilter(this);

    insertButton = new ui::Button(QStringLiteral("加入"), documentArea);
    insertButton->setObjectName("insertButton");
    insertButton->setGeometry(0, 474, 90, 30);
    insertButton->onClick = [this] { insertButtonClick(); };
    deleteButton = new ui::Button(QStringLiteral("刪除"), documentArea);
    deleteButton->setObjectName("deleteButton");
    deleteButton->setGeometry(100, 474, 90, 30);
    deleteButton->onClick = [this] { deleteButtonClick(); };
}

// Only a left-button release on the preview is handled here, and it is consumed. photoClick runs
// through ui::guarded with this form. Every other event goes to the base filter.
bool TCustomerForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == photo && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        ui::guarded(this, [this] { photoClick(); });
        return true;
    }
    return TEditForm::eventFilter(watched, event);
}

// A grid holding only its caption row, or a current row outside 1 to rowCount-1, gives 0. For
// example, rowCount 3 with row 2 gives 2, and rowCount 1 gives 0 whatever row says.
int TCustomerForm::documentRow() const {
    const int row = grid->row();
    return grid->rowCount() > 1 && row >= 1 && row < grid->rowCount() ? row : 0;
}

// The rollback restores selectingDocument at the end of the block, so the setRow above triggers no
// fetch and gridClick makes the only request. With row 0 the selection is left alone and gridClick
// shows the current row, or clears the preview when there is none.
void TCustomerForm::showDocument(int row) {
    {
        QScopedValueRollback<bool> quiet(selectingDocument, true);
        if (row > 0) grid->setRow(row);
    }
    gridClick();
}

// Resetting to the caption row and clearing the preview come before any request. A new customer,
// or a form without a connection, therefore shows an empty list. Rows read before a lost or
// malformed reply are still listed, followed by the message. When any row arrived, the first one
// is selected and shown.
void TCustomerForm::loadDocuments() {
    grid->setRowCount(1);
    photo->clear();
    if (connection == nullptr || customerOid == 0) return;
    Reply reply = connection->call(documentListRequest(customerOid));
    ListRows list = readDocumentList(reply);
    for (const QStringList& row : list.rows) grid->addRow(row);
    if (!list.complete()) {
        ui::messageBox(list.outcome == ListRows::Outcome::lost ? listLostText : listMalformedText,
                       this);
    }
    if (grid->rowCount() > 1) showDocument(1);
}

void TCustomerForm::gridClick() {
    const int row = documentRow();
    if (row == 0) {
        photo->clear();
        return;
    }
    // Without a connection the preview is left as it was. A row's oid cell is the key of its
    // picture request.
    if (connection == nullptr) return;
    Reply reply = connection->call(documentPictureRequest(grid->cell(oidColumn, row).toInt()));
    if (std::optional<QImage> picture = readDocumentPicture(reply)) photo->setPicture(*picture);
}

void TCustomerForm::insertButtonClick() {
    // After a yes and a passing check, the dialog closes with mrYes. The list's
    // insertActionExecute then stores the customer and opens it again through editCustomer.
    if (customerOid == 0) {
        if (!ui::yesNoBox(QStringLiteral("必须先储存才能加文件, 是否现在储存?"), this)) return;
        if (checkCustomer()) setModalResult(ui::mrYes);
        return;
    }
    TImageScanForm dialog(this);
    // Nothing to send for a dialog that ended on its delete-picture button.
    if (dialog.showModal() != ui::mrOk || dialog.picture().isNull()) return;
    // The same stamp is sent to the server and shown, through dateText, in the new row.
    const int32_t transDate = ui::toStamp(ui::platform().now());
    const QString documentName = dialog.name->text();
    Request request =
        documentInsertRequest(customerOid, transDate, documentName, documentJpeg(dialog.picture()));
    // A request too big for one block is never sent and counts as failed. Otherwise the reply's
    // status is the new document's oid, and anything below replyOk is a refusal.
    const int4 oid = fitsOneBlock(request) ? statusOf(connection->call(request)) : replyFailed;
    if (oid < replyOk) {
        ui::messageBox(QStringLiteral("无法建立."), this);
        return;
    }
    // The row is appended locally rather than reloading the list. showDocument then selects it and
    // fetches its picture back from the server.
    const int row = grid->addRow({QString::number(oid), QString::fromStdString(dateText(transDate)),
                                  documentName});
    showDocument(row);
}

void TCustomerForm::photoClick() {
    const int row = documentRow();
    if (row == 0) return;
    TImageScanForm dialog(this);
    // The dialog starts from the preview's picture and the row's name, so it edits what is shown.
    dialog.setPicture(photo->picture());
    dialog.name->setText(grid->cell(nameColumn, row));
    if (dialog.showModal() != ui::mrOk) return;
    // A null picture after mrOk means deleteImageButtonClick cleared it. That path already asked
    // its own yes/no question, so removeDocument is told not to ask again.
    if (dialog.picture().isNull()) {
        // The dialog asked its own question.
        removeDocument(row, false);
        return;
    }
    const QString documentName = dialog.name->text();
    Request request = documentUpdateRequest(grid->cell(oidColumn, row).toInt(), documentName,
                                            documentJpeg(dialog.picture()));
    const QImage previous = photo->picture();
    // The new picture shows while the request runs and is swapped back for previous on any
    // failure.
    photo->setPicture(dialog.picture());
    const int4 status = fitsOneBlock(request) ? statusOf(connection->call(request)) : replyFailed;
    if (status == replyOk) {
        // Only the name cell changes in the grid; the preview already holds the new picture.
        grid->setCell(nameColumn, row, documentName);
        return;
    }
    // The preview shows what the server keeps.
    photo->setPicture(previous);
    ui::messageBox(QStringLiteral("无法更改."), this);
}

void TCustomerForm::deleteButtonClick() {
    const int row = documentRow();
    if (row > 0) removeDocument(row, true);
}

// The row is removed only when the server answers replyOk, and quietly, so the selection change
// fetches nothing. Either way, showDocument(0) then shows the row that is now current, or clears
// the preview when no rows remain.
void TCustomerForm::removeDocument(int row, bool ask) {
    if (ask && !ui::yesNoBox(QStringLiteral("删除 ") + grid->cell(nameColumn, row) + "?", this)) {
        return;
    }
    Reply reply = connection->call(documentDeleteRequest(grid->cell(oidColumn, row).toInt()));
    if (statusOf(reply) == replyOk) {
        QScopedValueRollback<bool> quiet(selectingDocument, true);
        grid->removeRow(row);
    }
    showDocument(0);
}
