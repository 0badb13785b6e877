/*
 * Edits one currency record together with its per-branch exchange rates in a single dialog. The
 * currency's own fields (number, name, flags, print decimals and flag picture) pass through
 * getForeign and setForeign. The rates live in a string grid whose rows setRateRows fills and
 * rateRows reads back. editableRow, set by setRateRows from the logged-in employee's branch, is
 * the shared state that gridSelectCell, the cell editor and the header fill all consult. On save,
 * checkSave validates the rates and decimals, then writeRecord sends the Foreign followed by one
 * rate block per row; readRecord reads them back in the same order.
 */
#include "client/currencies/foreign_form.h"

#include "client/lists/dialog_layout.h"
#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/image.h"
#include "ui/platform.h"
#include "ui/text.h"

#include <QFileInfo>
#include <QLabel>

#include <optional>

namespace {

namespace rate_column {
// Column 0 holds the branch oid as text; count sizes the grid.
enum : int { branch = 0, name = 1, buy = 2, sell = 3, sold = 4, count = 5 };
}

}  // namespace

TForeignForm::TForeignForm(QWidget* owner)
    : TEditForm(QStringLiteral("外幣資料"), QStringLiteral("\\client_help\\foreign.htm"), owner) {
    setObjectName("ForeignForm");
    resize(800, 600);
    buildActionPanel();
    buildControls();
    buildGrid();
}

void TForeignForm::buildActionPanel() {
    printAction = actions()->addNamed("printAction", QStringLiteral("列印 F11"), Qt::Key_F11,
                                      [this] { printActionExecute(); });
    printButton = new ui::Button(printAction, this);
    printButton->setObjectName("printButton");
    helpButton = new ui::Button(helpAction, this);
    helpButton->setObjectName("helpButton");
    actionPanel = buttonPanel(this, 800, {saveButton, cancelButton, printButton, helpButton});
}

void TForeignForm::buildControls() {
    placeLabel(this, QStringLiteral("外幣編號:"), 20, 60, 90);
    id = placeEdit(this, "id", 110, 60, 150);
    id->setUpperCase(true);
    placeLabel(this, QStringLiteral("外幣名稱:"), 290, 60, 90);
    name = placeEdit(this, "name", 380, 60, 220);
    name->setUpperCase(true);
    requireText(name, QStringLiteral("请输入名称"));

    placeLabel(this, QStringLiteral("負責員工:"), 20, 96, 90);
    employee = placeEdit(this, "employee", 110, 96, 150, true);

    divide = new ui::CheckBox(QStringLiteral("找換除數 (人民幣適用)"), this);
    divide->setObjectName("divide");
    divide->setGeometry(290, 96, 200, dialogFieldHeight);
    isShow = new ui::CheckBox(QStringLiteral("牌價顯示"), this);
    isShow->setObjectName("isShow");
    isShow->setGeometry(500, 96, 100, dialogFieldHeight);
    // A new currency is shown on the rate board unless the box is cleared.
    isShow->setChecked(true);

    placeLabel(this, QStringLiteral("匯率小數位列印 (0為不列入):"), 20, 132, 220);
    printDec = placeEdit(this, "printDec", 240, 132, 60);
    printDec->setText(QStringLiteral("0"));

    imagePanel = new ui::Panel(this);
    imagePanel->setObjectName("imagePanel");
    imagePanel->setBevel(ui::Panel::Bevel::Lowered);
    imagePanel->setGeometry(640, 56, 100, 100);
    image = new ui::ImageView(imagePanel);
    image->setObjectName("image");
    image->setGeometry(1, 1, 98, 98);
    image->setStretch(true);
    imageButton = new ui::Button(QStringLiteral("圖案"), this);
    imageButton->setObjectName("imageButton");
    imageButton->setToolTip(QStringLiteral("加入圖案"));
    imageButton->setGeometry(640, 162, 48, 28);
    imageButton->onClick = [this] { imageButtonClick(); };
    deleteImageButton = new ui::Button(QStringLiteral("刪除"), this);
    deleteImageButton->setObjectName("deleteImageButton");
    deleteImageButton->setToolTip(QStringLiteral("刪除圖案"));
    deleteImageButton->setGeometry(692, 162, 48, 28);
    deleteImageButton->onClick = [this] { deleteImageButtonClick(); };

    placeLabel(this, QStringLiteral("分行匯率設定"), 20, 196, 200);
    placeLabel(this, QStringLiteral("註: 港幣編號必須為 '0', 人士幣必須是 '01'."), 20, 548, 500);
}

void TForeignForm::buildGrid() {
    grid = new ui::StringGrid(this);
    grid->setObjectName("grid");
    grid->setGeometry(20, 224, 420, 316);
    grid->setSelectMode(ui::StringGrid::SelectMode::Cell);
    grid->setColCount(rate_column::count);
    const char* headers[] = {"ID", "分店名称", "买入", "卖出", "行家"};
    for (int c = 0; c < rate_column::count; c++) {
        grid->setCell(c, 0, QString::fromUtf8(headers[c]));
        // A width of 1 makes the oid column practically invisible while rateRows can still read
        // its text.
        grid->setColWidth(c, c == rate_column::branch ? 1 : 100);
    }
    // Selection and editing share gridSelectCell, so the employee cannot even move into another
    // branch's row; editing also excludes the oid and name columns.
    grid->canSelectCell = [this](int col, int row) { return gridSelectCell(col, row); };
    grid->setCellEditing([this](int col, int row) {
        return col >= rate_column::buy && gridSelectCell(col, row);
    });
    grid->onHeaderClick = [this](int col) { gridMouseDown(col); };
}

void TForeignForm::setRateRows(const std::vector<RateRow>& rows) {
    grid->setRowCount((int)rows.size() + 1);
    const int4 home = (int4)currentEmployee->branch.getOid();
    // A home of 0 means an employee without a branch, who may change every row (editableRow 0);
    // otherwise editableRow stays -1 until a row for that branch is found.
    editableRow = home == 0 ? 0 : -1;
    for (size_t i = 0; i < rows.size(); i++) {
        const RateRow& r = rows[i];
        int row = (int)i + 1;
        grid->setRowTexts(row, {QString::number(r.branch), r.name, r.buy, r.sell, r.sold});
        // Example: home branch 7 with rows for branches 3 and 7 gives editableRow 2; with no row
        // for 7 it stays -1 and no cell can be selected.
        if (home != 0 && r.branch == home) editableRow = row;
    }
    // The cursor starts on the buy cell of the employee's own row; for 0 or -1 it is left where
    // the grid places it.
    if (editableRow > 0) grid->setCurrentCell(rate_column::buy, editableRow);
}

std::vector<RateRow> TForeignForm::rateRows() const {
    std::vector<RateRow> rows;
    // Row 0 is the header, so data starts at row 1.
    for (int row = 1; row < grid->rowCount(); row++) {
        RateRow r;
        // The oid text written by setRateRows is parsed back into the branch number.
        r.branch = parseInteger(grid->cell(rate_column::branch, row).toStdString());
        r.name = grid->cell(rate_column::name, row);
        r.buy = grid->cell(rate_column::buy, row);
        r.sell = grid->cell(rate_column::sell, row);
        r.sold = grid->cell(rate_column::sold, row);
        rows.push_back(r);
    }
    return rows;
}

void TForeignForm::formShow() { id->setFocus(); }

// The column plays no part; the answer rests on editableRow alone.
bool TForeignForm::gridSelectCell(int, int row) const { return editableRow == 0 || row == editableRow; }

void TForeignForm::gridMouseDown(int col) {
    // Only the buy, sell and dealer columns can be filled, and only when at least one data row
    // exists.
    if (col < rate_column::buy || col > rate_column::sold || grid->rowCount() < 2) return;
    // The open cell edit is committed first, so both the prompt's default (row 1's value) and the
    // fill see it.
    grid->commitEdit();
    QString text = grid->cell(col, 1);
    // Cancelling the input box leaves the column unchanged.
    if (!ui::inputBox(QStringLiteral("请输入所有分行的") + grid->cell(col, 0) + ":", text, this)) return;
    for (int row = 1; row < grid->rowCount(); row++) {
        // Only the rows the employee may change are written: every row when editableRow is 0, the
        // own row otherwise, and none when it is -1.
        if (gridSelectCell(col, row)) grid->setCell(col, row, text);
    }
}

bool TForeignForm::checkSave() {
    // Committed before reading, so a rate still in the editor is checked too.
    grid->commitEdit();
    // rateCheck returns empty text when the rates pass; any other text is shown as the error.
    QString problem = rateCheck(rateRows());
    if (!problem.isEmpty()) {
        ui::messageBox(problem, this);
        grid->setFocus();
        return false;
    }
    try {
        // Called here only to validate. On failure its ConversionError message is shown and the
        // field selected; getForeign converts the value again.
        printDecOf(printDec->text());
    } catch (const ConversionError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), this);
        printDec->setFocus();
        printDec->selectAll();
        return false;
    }
    return true;
}

void TForeignForm::getForeign(Foreign& foreign) {
    resetTexts();
    foreign.isShow = isShow->isChecked();
    foreign.divide = divide->isChecked();
    foreign.id = keepText(QStringLiteral("外幣編號"), id->text(), maxShortText);
    foreign.name = keepText(QStringLiteral("外幣名稱"), name->text(), maxShortText);
    // version is passed on unchanged from the record that setForeign loaded.
    foreign.version = version;
    foreign.printDec = printDecOf(printDec->text());
    // With no picture the byte array is empty, so the record stores an image of size 0.
    QByteArray jpeg = image->picture().isNull() ? QByteArray() : ui::encodeJpeg(image->picture());
    // The size is checked on the encoded JPEG, not on the file that was loaded.
    checkPictureSize("圖案", (size_t)jpeg.size(), maxPictureBytes);
    foreign.image.assign(reinterpret_cast<const int1*>(jpeg.constData()), (int)jpeg.size());
}

void TForeignForm::setForeign(const Foreign& foreign) {
    isShow->setChecked(foreign.isShow);
    divide->setChecked(foreign.divide);
    id->setText(windowText(foreign.id));
    name->setText(windowText(foreign.name));
    version = foreign.version;
    printDec->setText(QString::number(foreign.printDec));
    QImage picture;
    // Only a non-empty image is decoded; otherwise the null QImage clears any picture shown
    // before.
    if (foreign.image.size() > 0) {
        ui::decodeJpeg(QByteArray(reinterpret_cast<const char*>(foreign.image.get()), foreign.image.size()),
                       picture);
    }
    image->setPicture(picture);
    employee->clear();
    // The editor's name is looked up only when the record has one and a connection exists;
    // otherwise the field stays empty.
    if (!foreign.employee.isNull() && connection != nullptr) {
        std::optional<Owned<Employee>> editor =
            fetchRecord(*connection, "Employee", (int4)foreign.employee.getOid(), readEmployee);
        if (editor) employee->setText(windowText((*editor)->name));
    }
}

void TForeignForm::writeRecord(Request& request) {
    // Committed first so the last typed rate goes into the blocks, which follow the Foreign in the
    // request.
    grid->commitEdit();
    std::vector<BranchExInfo> blocks = rateBlocks(rateRows());
    Foreign foreign;
    getForeign(foreign);
    // getForeign leaves the editor unset, so writeRecord stamps the logged-in employee as the last
    // editor.
    foreign.employee = dbReference<Employee>((oid_t)currentEmployee->oid);
    writeForeignWithRates(foreign, blocks.data(), blocks.size(), request);
}

void TForeignForm::readRecord(Reply& reply) {
    Owned<Foreign> foreign = reply.record(readForeign);
    std::vector<RateRow> rows;
    // The rate blocks follow the Foreign in the reply, so the record has to be read first.
    for (const BranchExInfo& block : readRateBlocks(reply)) {
        int4 branch = (int4)block.branch.getOid();
        // branchNameOf names each row from branchNames, which the opener must fill before the
        // record is read.
        rows.push_back({branch, branchNameOf(branch, branchNames), ui::numberText(block.buy),
                        ui::numberText(block.sell), ui::numberText(block.sold)});
    }
    setRateRows(rows);
    setForeign(*foreign);
}

void TForeignForm::imageButtonClick() {
    QString path = ui::platform().openFileName(this, QString(), QString(),
                                               QStringLiteral("JPeg Image (*.jpg);;Bitmap (*.bmp)"));
    if (path.isEmpty()) return;
    // The extension is checked again because the dialog can still return any name. The upper-case
    // comparison accepts .jpg and .JPG but refuses .jpeg.
    QString extension = QFileInfo(path).suffix().toUpper();
    if (extension != QLatin1String("BMP") && extension != QLatin1String("JPG")) return;
    QImage picture;
    QString error;
    // On a load failure the loader's error text is shown and the current picture is kept.
    if (!ui::loadPicture(path, picture, &error)) return ui::messageBox(error, this);
    image->setPicture(picture);
}

// Clearing the view is enough, because getForeign then writes an empty image.
void TForeignForm::deleteImageButtonClick() { image->clear(); }

void TForeignForm::printActionExecute() { printDialog(this, actionPanel); }
