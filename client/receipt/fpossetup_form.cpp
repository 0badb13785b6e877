/*
 * Edits the layouts of a printed receipt (five text blocks and a table block, each with a
 * position, font and colour, plus a picture, page size and print count) and previews them. The
 * layouts are kept under names on a server through FPosSetupRequests. The edits hold the typed
 * values, while fonts, colours, the picture's bytes, layoutId and layoutVersion live in members.
 * receiptLayout() gathers everything into a ReceiptLayout, and setReceiptLayout() spreads one
 * back. layoutOids runs parallel to the items of the category combo: formShow fills both,
 * categoryChange loads the selected layout, and insert, update and delete keep the two in step.
 * Without a connection, requests stays empty and every server action returns at once.
 */
#include "client/receipt/fpossetup_form.h"

#include "client/receipt/fpossetup_requests.h"
#include "client/receipt/receipt_font.h"
#include "client/receipt/receipt_preview.h"
#include "records/caps.h"
#include "records/field_error.h"
#include "records/protocol.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/image.h"
#include "ui/platform.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

const QString fontCaption = QStringLiteral("字型");
// The name a layout is stored under, as its input box asks for it.
constexpr const char* layoutNameField = "设定名称";

// Position and size fields hold a few digits only, so each gets a fixed narrow width.
ui::Edit* numberEdit(QWidget* parent) {
    auto* edit = new ui::Edit(parent);
    edit->setFixedWidth(44);
    return edit;
}

// The font buttons are narrow, so that the texts beside them keep the room to show a
// company's name whole in its own font.
ui::Button* fontButton(QWidget* parent) {
    auto* button = new ui::Button(fontCaption, parent);
    button->setFixedWidth(48);
    return button;
}

// std::string values here are UTF-8; QString::fromStdString and toStdString convert both ways
// under that rule.
QString qText(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string text(const QString& s) { return s.toStdString(); }

// A memo's text as a record holds it: each line followed by CR LF, none when empty.
std::string memoText(const ui::Memo* memo) {
    QString plain = memo->text();
    // An empty document yields an empty string, with no trailing CR LF added.
    if (memo->document()->isEmpty()) return std::string();
    return text(plain) + "\r\n";
}

// The captions of the blocks in ReceiptBlockId order, which name a value that cannot be
// taken ("地址 直(mm): '1x' 不是有效的整数.").
const char* const blockCaptions[receiptBlockCount] = {"公司名稱 (中)", "公司名稱 (英)", "地址",
                                                      "尾部", "標題", "內容設定"};

// Builds the name an error reports, e.g. blockAddress with "直(mm)" gives "地址 直(mm)".
std::string blockField(ReceiptBlockId block, const char* what) {
    return std::string(blockCaptions[block]) + " " + what;
}

void setMemoText(ui::Memo* memo, const std::string& crlfText) {
    QStringList lines;
    // Splits the stored text with textLines and rejoins it with plain newlines for the memo.
    for (const std::string& line : textLines(crlfText)) lines << qText(line);
    memo->setText(lines.join(QLatin1Char('\n')));
}

}  // namespace

TFPosSetupForm::TFPosSetupForm(const FPosSetupContext& context, QWidget* owner)
    : ui::Form(owner), context(context) {
    // Without a connection the form can still edit and preview, but it cannot list, load or store
    // layouts.
    if (context.connection != nullptr) {
        requests = std::make_unique<FPosSetupRequests>(*context.connection);
    }
    setWindowTitle(QStringLiteral("外幣找換單據設定"));
    buildControls();
    buildActions();
    resize(800, 600);
    // On a screen of exactly 800 by 600 the window is maximized instead of being left at that
    // size.
    if (ui::platform().screenSize() == QSize(800, 600)) setWindowState(Qt::WindowMaximized);
    setReceiptLayout(defaultReceiptLayout());
    // The form ends with no picture, whatever the default layout holds.
    setPicture(QImage(), QByteArray());
}

TFPosSetupForm::~TFPosSetupForm() = default;

void TFPosSetupForm::buildControls() {
    auto* blocks = new QGridLayout;
    int row = 0;
    // Each block takes one grid row: caption, text control, the two position edits and the font
    // button. Its font button calls fontClick with the block's id.
    auto addBlock = [&](const QString& caption, QWidget* textControl, ui::Edit*& top,
                        ui::Edit*& left, ui::Button*& font, ReceiptBlockId id) {
        top = numberEdit(this);
        left = numberEdit(this);
        font = fontButton(this);
        font->onClick = [this, id] { fontClick(id); };
        blocks->addWidget(new QLabel(caption, this), row, 0, Qt::AlignTop);
        textControl->setMinimumWidth(260);
        blocks->addWidget(textControl, row, 1);
        blocks->addWidget(new QLabel(QStringLiteral("直(mm)"), this), row, 2, Qt::AlignTop);
        blocks->addWidget(top, row, 3, Qt::AlignTop);
        blocks->addWidget(new QLabel(QStringLiteral("橫(mm)"), this), row, 4, Qt::AlignTop);
        blocks->addWidget(left, row, 5, Qt::AlignTop);
        blocks->addWidget(font, row, 6, Qt::AlignTop);
        row++;
    };
    chinese = new ui::Edit(this);
    english = new ui::Edit(this);
    address = new ui::Memo(this);
    address->setMaximumHeight(50);
    address->setWordWrap(false);
    title = new ui::Edit(this);
    foot = new ui::Memo(this);
    foot->setMaximumHeight(80);
    foot->setWordWrap(false);
    // Rows are added with the title above the foot, but the per-block arrays below follow
    // ReceiptBlockId order, where the foot comes first.
    addBlock(QStringLiteral("公司名稱 (中):"), chinese, chineseTop, chineseLeft, chineseFont, blockChinese);
    addBlock(QStringLiteral("公司名稱 (英):"), english, englishTop, englishLeft, englishFont, blockEnglish);
    addBlock(QStringLiteral("地址:"), address, addressTop, addressLeft, addressFont, blockAddress);
    addBlock(QStringLiteral("標題:"), title, titleTop, titleLeft, titleFont, blockTitle);
    addBlock(QStringLiteral("尾部:"), foot, footTop, footLeft, footFont, blockFoot);
    blocks->setColumnStretch(1, 1);

    // The table block has no text of its own, so it gets only positions and a font, in a group box
    // of its own.
    table = new QGroupBox(QStringLiteral("內容設定"), this);
    auto* tableRow = new QHBoxLayout(table);
    tableTop = numberEdit(table);
    tableLeft = numberEdit(table);
    tableFont = fontButton(table);
    tableFont->onClick = [this] { fontClick(blockTable); };
    tableRow->addWidget(new QLabel(QStringLiteral("直(mm)"), table));
    tableRow->addWidget(tableTop);
    tableRow->addWidget(new QLabel(QStringLiteral("橫(mm)"), table));
    tableRow->addWidget(tableLeft);
    tableRow->addWidget(tableFont);
    tableRow->addStretch();

    auto* pictureRow = new QHBoxLayout;
    image = new ui::ImageView(this);
    image->setFixedSize(120, 60);
    image->setStretch(true);
    image->setProportional(true);
    imageTop = numberEdit(this);
    imageLeft = numberEdit(this);
    imageButton = new ui::Button(QStringLiteral("加入圖案"), this);
    imageButton->onClick = [this] { imageButtonClick(); };
    deleteImageButton = new ui::Button(QStringLiteral("刪除圖案"), this);
    deleteImageButton->onClick = [this] { deleteImageButtonClick(); };
    pictureRow->addWidget(new QLabel(QStringLiteral("圖案:"), this));
    pictureRow->addWidget(image);
    pictureRow->addWidget(new QLabel(QStringLiteral("直:"), this));
    pictureRow->addWidget(imageTop);
    pictureRow->addWidget(new QLabel(QStringLiteral("橫:"), this));
    pictureRow->addWidget(imageLeft);
    pictureRow->addWidget(imageButton);
    pictureRow->addWidget(deleteImageButton);
    pictureRow->addStretch();

    auto* paper = new QGroupBox(QStringLiteral("紙張設定"), this);
    auto* paperRow = new QHBoxLayout(paper);
    pageHeight = numberEdit(paper);
    pageWidth = numberEdit(paper);
    printCount = numberEdit(paper);
    paperRow->addWidget(new QLabel(QStringLiteral("高度:"), paper));
    paperRow->addWidget(pageHeight);
    paperRow->addWidget(new QLabel(QStringLiteral("寬度:"), paper));
    paperRow->addWidget(pageWidth);
    paperRow->addWidget(new QLabel(QStringLiteral("儲存後自動列印張數:"), paper));
    paperRow->addWidget(printCount);
    paperRow->addStretch();

    auto* categoryRow = new QHBoxLayout;
    category = new ui::ComboBox(this);
    category->setMinimumWidth(150);
    category->onChange = [this] { categoryChange(); };
    insertCategory = new ui::Button(QStringLiteral("加入"), this);
    insertCategory->setToolTip(QStringLiteral("加入新設定"));
    insertCategory->onClick = [this] { insertCategoryClick(); };
    updateCategory = new ui::Button(QStringLiteral("更改"), this);
    updateCategory->setToolTip(QStringLiteral("更改設定"));
    updateCategory->onClick = [this] { updateCategoryClick(); };
    deleteCategory = new ui::Button(QStringLiteral("刪除"), this);
    deleteCategory->setToolTip(QStringLiteral("刪除設定"));
    deleteCategory->onClick = [this] { deleteCategoryClick(); };
    categoryRow->addWidget(new QLabel(QStringLiteral("格式:"), this));
    categoryRow->addWidget(category);
    categoryRow->addWidget(insertCategory);
    categoryRow->addWidget(updateCategory);
    categoryRow->addWidget(deleteCategory);
    categoryRow->addStretch();

    auto* left = new QVBoxLayout;
    left->addLayout(categoryRow);
    left->addLayout(blocks);
    left->addWidget(table);
    left->addLayout(pictureRow);
    left->addWidget(paper);
    left->addStretch();

    // The preview shows `page`. Every method below that renders into it or changes it then calls
    // refresh().
    GmPreview1 = new ReceiptPreview(page, this);
    // A receipt of 80 mm is some 150 pixels wide at the preview's 50 %.
    GmPreview1->setMinimumWidth(170);

    auto* body = new QHBoxLayout;
    body->addLayout(left, 5);
    body->addWidget(GmPreview1, 3);
    // This vertical layout becomes the form's layout, and buildActions appends its button row to
    // it.
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(body);
}

void TFPosSetupForm::buildActions() {
    ui::ActionList* list = actions();
    updateAction = list->add(QStringLiteral("預覽收據"), Qt::Key_F5, [this] { updateActionExecute(); });
    zoomInAction = list->add(QStringLiteral("放大"), Qt::Key_F8, [this] { zoomInActionExecute(); });
    zoomOutAction = list->add(QStringLiteral("縮小"), Qt::Key_F9, [this] { zoomOutActionExecute(); });
    // Carries F10 before the print action, so F10 runs this one, which does nothing:
    // printing is reached by its button only.
    savelAction = list->add(QStringLiteral("儲存設定"), Qt::Key_F10);
    printAction = list->add(QStringLiteral("列印收據"), Qt::Key_F10, [this] { printActionExecute(); });
    exitAction = list->add(QStringLiteral("退出 Esc"), Qt::Key_Escape, [this] { exitActionExecute(); });
    helpAction = list->add(QStringLiteral("說明 F1"), Qt::Key_F1, [this] { helpActionExecute(); });

    auto* buttons = new QHBoxLayout;
    // Each action gets a button in the order it was added, so the row follows the order above.
    for (ui::Action* action : list->actions()) buttons->addWidget(new ui::Button(action, this));
    buttons->addStretch();
    // The cast relies on buildControls having run first and having set a QVBoxLayout. Calling
    // buildActions earlier would leave layout() empty.
    static_cast<QVBoxLayout*>(layout())->addLayout(buttons);
}

ui::Edit* TFPosSetupForm::topEdit(ReceiptBlockId block) const {
    // The order must match ReceiptBlockId and blockCaptions: chinese, english, address, foot,
    // title, table.
    ui::Edit* const edits[] = {chineseTop, englishTop, addressTop, footTop, titleTop, tableTop};
    return edits[block];
}

ui::Edit* TFPosSetupForm::leftEdit(ReceiptBlockId block) const {
    ui::Edit* const edits[] = {chineseLeft, englishLeft, addressLeft, footLeft, titleLeft, tableLeft};
    return edits[block];
}

QWidget* TFPosSetupForm::textControl(ReceiptBlockId block) const {
    // The table block has no text control, so callers must check for null, as showBlockFont does.
    QWidget* const controls[] = {chinese, english, address, foot, title, nullptr};
    return controls[block];
}

ReceiptLayout TFPosSetupForm::receiptLayout() const {
    ReceiptLayout l;
    l.id = text(layoutId);
    l.version = layoutVersion;
    l.chinese = text(chinese->text());
    l.english = text(english->text());
    l.title = text(title->text());
    l.address = memoText(address);
    l.foot = memoText(foot);
    auto pageSize = [](const char* field, const ui::Edit* edit) {
        // readField runs the parser and reports any failure under `field`, so one bad edit stops
        // the whole read.
        return readField(field, [&] { return parsePageSize(text(edit->text())); });
    };
    auto position = [](const std::string& field, const ui::Edit* edit) {
        return readField(field, [&] { return parsePosition(text(edit->text())); });
    };
    l.pageHeight = pageSize("高度", pageHeight);
    l.pageWidth = pageSize("寬度", pageWidth);
    l.printCount = readField("儲存後自動列印張數", [&] { return parsePrintCount(text(printCount->text())); });
    // Each block is read in id order, its positions from the edits and its colour and font from
    // the member arrays.
    for (int i = 0; i < receiptBlockCount; i++) {
        auto id = static_cast<ReceiptBlockId>(i);
        ReceiptBlock& b = l.block(id);
        b.top = position(blockField(id, "直(mm)"), topEdit(id));
        b.left = position(blockField(id, "橫(mm)"), leftEdit(id));
        b.color = colours[i];
        b.font = fonts[i];
    }
    l.imageTop = position("圖案 直", imageTop);
    l.imageLeft = position("圖案 橫", imageLeft);
    // The stored JPEG bytes are sent as they are, not re-encoded from the shown image.
    l.image = pictureJpeg.toStdString();
    return l;
}

void TFPosSetupForm::setReceiptLayout(const ReceiptLayout& l) {
    // layoutId and layoutVersion are kept for the next update of this layout, since no control
    // shows them.
    layoutId = qText(l.id);
    layoutVersion = l.version;
    chinese->setText(qText(l.chinese));
    english->setText(qText(l.english));
    title->setText(qText(l.title));
    // A name longer than its edit shows its beginning, not its end.
    for (ui::Edit* name : {chinese, english, title}) name->setCursorPosition(0);
    setMemoText(address, l.address);
    setMemoText(foot, l.foot);
    pageHeight->setText(qText(pageSizeText(l.pageHeight)));
    pageWidth->setText(qText(pageSizeText(l.pageWidth)));
    printCount->setText(QString::number(l.printCount));
    // A block's colour and font are stored before showBlockFont, which reads them from the arrays.
    for (int i = 0; i < receiptBlockCount; i++) {
        auto id = static_cast<ReceiptBlockId>(i);
        const ReceiptBlock& b = l.block(id);
        topEdit(id)->setText(QString::number(b.top));
        leftEdit(id)->setText(QString::number(b.left));
        colours[i] = b.color;
        fonts[i] = b.font;
        showBlockFont(id);
    }
    imageTop->setText(QString::number(l.imageTop));
    imageLeft->setText(QString::number(l.imageLeft));
    // The layout holds the picture as raw bytes, and an empty string means no picture.
    QByteArray jpeg = QByteArray::fromStdString(l.image);
    QImage picture;
    // A picture that does not decode is not shown, but its bytes are kept and saved back.
    if (!jpeg.isEmpty()) ui::decodeJpeg(jpeg, picture);
    setPicture(picture, jpeg);
}

void TFPosSetupForm::showBlockFont(ReceiptBlockId block) {
    QWidget* control = textControl(block);
    // The table block has no text to show its font on.
    if (control == nullptr) return;
    // The text control shows the block's font and colour as the printout would use them.
    control->setFont(drawingFont(qFontOf(fonts[block])));
    QPalette palette = control->palette();
    palette.setColor(QPalette::Text, colourOf(colours[block]));
    control->setPalette(palette);
}

void TFPosSetupForm::setPicture(const QImage& picture, const QByteArray& jpeg) {
    image->setPicture(picture);
    // The shown image and the bytes to save are set together, so the two do not drift apart.
    pictureJpeg = jpeg;
}

ReceiptLayout TFPosSetupForm::storedFonts() const {
    ReceiptLayout l;
    // Only the fonts are copied. Every other member keeps ReceiptLayout's defaults until a record
    // is read into it.
    for (int i = 0; i < receiptBlockCount; i++) l.blocks[i].font = fonts[i];
    return l;
}

void TFPosSetupForm::getFPosSetup(FPosSetup& record) {
    // receiptLayout() can already fail here on a bad number, before any text is checked.
    ReceiptLayout layout = receiptLayout();
    // Each text is named when GBK cannot hold it or the server would not store it.
    const std::pair<const std::string*, ReceiptBlockId> blockTexts[] = {
        {&layout.chinese, blockChinese}, {&layout.english, blockEnglish},
        {&layout.address, blockAddress}, {&layout.foot, blockFoot}, {&layout.title, blockTitle}};
    // fieldText is called only for its check of each text against maxLongText; its result is
    // dropped.
    for (auto [utf8, block] : blockTexts) (void)fieldText(blockCaptions[block], *utf8, maxLongText);
    checkPictureSize("圖案", layout.image.size(), maxPictureBytes);
    // Only when every check above passes is the record filled.
    toFPosSetup(layout, record, texts);
}

void TFPosSetupForm::setFPosSetup(const FPosSetup& record) {
    // The record is read over the fonts now chosen, not over an empty layout.
    ReceiptLayout l = storedFonts();
    fromFPosSetup(record, l);
    setReceiptLayout(l);
}

void TFPosSetupForm::renderHeaderFoot(int mode) {
    ReceiptLayout l = receiptLayout();
    // The renderer may move the foot block, and the edit is rewritten only when its top really
    // changed.
    int16_t footWas = l.block(blockFoot).top;
    renderer.renderHeaderFoot(l, image->picture(), static_cast<ReceiptRenderer::Mode>(mode));
    if (l.block(blockFoot).top != footWas) footTop->setText(QString::number(l.block(blockFoot).top));
    GmPreview1->refresh();
}

void TFPosSetupForm::renderReceiptBody(const QString& date, const QString& number,
                                       const QString& rate, const QString& fromName,
                                       const QString& toName, const QString& fromAmount,
                                       const QString& toAmount, const QString& rate2,
                                       const QString& customer) {
    ReceiptLayout l = receiptLayout();
    renderer.renderReceiptBody(
        l, image->picture(),
        ReceiptBody{date, number, rate, fromName, toName, fromAmount, toAmount, rate2, customer});
    GmPreview1->refresh();
}

bool TFPosSetupForm::printReceipt() {
    // Prints `page` as it stands on the printer numbered in the context.
    return printReceiptPage(page, context.receiptPrinterIndex, this);
}

void TFPosSetupForm::refreshClick() {
    ReceiptLayout l = receiptLayout();
    renderer.renderSample(l, image->picture());
    GmPreview1->refresh();
}

void TFPosSetupForm::clearPreview() {
    // Empties the page the preview shows, without touching the layout in the controls.
    page.clear();
    GmPreview1->refresh();
}

void TFPosSetupForm::setPageSize(double widthMm, double heightMm) {
    page.setSize(QSizeF(widthMm, heightMm));
    GmPreview1->refresh();
}

void TFPosSetupForm::formShow() {
    // The combo and layoutOids are emptied together, so they stay the same length.
    category->clear();
    layoutOids.clear();
    if (!requests) return;
    std::vector<FPosSetupRequests::Entry> entries = requests->list();
    if (entries.empty()) return;
    for (const FPosSetupRequests::Entry& e : entries) {
        layoutOids.push_back(e.oid);
        category->addItem(qText(e.name));
    }
    // The first layout is selected and loaded, whatever the window showed before.
    category->setItemIndex(0);
    categoryChange();
}

void TFPosSetupForm::categoryChange() {
    int index = category->itemIndex();
    // An index of -1 (nothing selected) or one past layoutOids does nothing.
    if (!requests || index < 0 || index >= static_cast<int>(layoutOids.size())) return;
    ReceiptLayout l = storedFonts();
    // If the layout cannot be fetched, the form keeps showing what it had.
    if (requests->get(layoutOids[index], l) != replyOk) return;
    setReceiptLayout(l);
    refreshClick();
}

void TFPosSetupForm::insertCategoryClick() {
    if (!requests) return;
    QString name;
    if (!ui::inputBox(QStringLiteral("输入设定名称:"), name, this)) return;
    FPosSetup record;
    // The name must first pass the same check as the texts, with the shorter maxShortText limit.
    record.name = texts.add(fieldText(layoutNameField, text(name), maxShortText).c_str());
    getFPosSetup(record);
    // The record goes out without the current layout's id, so that the server numbers the new one.
    record.id = "";
    int32_t reply = requests->insert(record);
    // A reply below replyOk is a failure; any other reply is the new layout's oid.
    if (reply < replyOk) {
        ui::messageBox(QStringLiteral("无法加入."), this);
        return;
    }
    // The oid and the name are appended at the same index, keeping layoutOids parallel to the
    // combo.
    layoutOids.push_back(reply);
    category->addItem(name);
    category->setItemIndex(category->count() - 1);
    // The window now shows the new layout: load it for its id (the server numbered it) and
    // version, so that saving it next does not send the previous layout's under its oid.
    // Should that load fail, no id is better than another layout's.
    layoutId.clear();
    categoryChange();
}

void TFPosSetupForm::updateCategoryClick() {
    int index = category->itemIndex();
    if (!requests || index < 0 || index >= static_cast<int>(layoutOids.size())) return;
    QString name = category->itemText(index);
    if (!ui::inputBox(QStringLiteral("请输入设定: "), name, this)) return;
    FPosSetup record;
    // The layout is read before the name is asked for, so a bad number stops the update before
    // anything is sent.
    getFPosSetup(record);
    record.name = texts.add(fieldText(layoutNameField, text(name), maxShortText).c_str());
    record.oid = layoutOids[index];
    int32_t reply = requests->update(record.oid, record);
    // The server refuses when the version sent no longer matches, meaning another user has changed
    // the layout.
    if (reply == replyVersionMismatch) {
        ui::messageBox(QStringLiteral("这记录已有其他使用者更改了, 不能更改."), this);
    } else if (reply == replyOk) {
        // The window's own version moves on with the server's, so a second update from here is not
        // refused.
        layoutVersion = nextVersion(layoutVersion);
        category->setItemText(index, name);
        category->setItemIndex(index);
    } else {
        ui::messageBox(QStringLiteral("不能更改."), this);
    }
}

void TFPosSetupForm::deleteCategoryClick() {
    if (!requests) return;
    // At least one layout must remain, so the last one cannot be deleted.
    if (category->count() == 1) {
        ui::messageBox(QStringLiteral("最少要有一个设定."), this);
        return;
    }
    int index = category->itemIndex();
    if (index < 0 || index >= static_cast<int>(layoutOids.size())) return;
    QString name = category->itemText(index);
    if (!ui::yesNoBox(QStringLiteral("删除设定'") + name + QStringLiteral("'吗?"), this)) return;
    if (requests->remove(layoutOids[index]) != replyOk) {
        ui::messageBox(QStringLiteral("无法删除 '") + name, this);
        return;
    }
    // The oid and the combo item are removed at the same index, after which the first layout is
    // selected and loaded.
    layoutOids.erase(layoutOids.begin() + index);
    category->removeItem(index);
    category->setItemIndex(0);
    categoryChange();
}

void TFPosSetupForm::fontClick(ReceiptBlockId block) {
    // The dialog starts on the face that the drawing uses for the stored one.
    QFont font = qFontOf(fonts[block]);
    font.setFamily(drawingFamily(font.family()));
    if (ui::platform().chooseFont(font, this)) {
        // receiptFontOf builds the new font from both the chosen font and the stored one.
        fonts[block] = receiptFontOf(font, fonts[block]);
        showBlockFont(block);
    }
    // The sample is rendered again even when the font dialog was cancelled.
    refreshClick();
}

void TFPosSetupForm::imageButtonClick() {
    QString path = ui::platform().openFileName(this, QString(), QString(),
                                               QStringLiteral("JPeg Image (*.jpg);;Bitmap (*.bmp)"));
    if (path.isEmpty()) return;
    // The suffix is compared in upper case, so "a.jpg" and "A.JPG" both load. Any other suffix
    // loads nothing but still refreshes the preview.
    QString extension = QFileInfo(path).suffix().toUpper();
    if (extension == QLatin1String("BMP") || extension == QLatin1String("JPG")) {
        QImage picture;
        QString error;
        if (!ui::loadPicture(path, picture, &error)) {
            ui::messageBox(error, this);
            return;
        }
        // Even a bitmap is stored as JPEG bytes, the form in which layouts hold pictures.
        setPicture(picture, ui::encodeJpeg(picture));
    }
    refreshClick();
}

void TFPosSetupForm::deleteImageButtonClick() {
    setPicture(QImage(), QByteArray());
    refreshClick();
}

void TFPosSetupForm::zoomInActionExecute() {
    GmPreview1->setZoom(GmPreview1->zoom() + ReceiptPreview::zoomIncrement);
}

void TFPosSetupForm::zoomOutActionExecute() {
    // A zoom equal to the increment is left as it is, so zooming out never brings the zoom to zero
    // or below.
    if (GmPreview1->zoom() > ReceiptPreview::zoomIncrement) {
        GmPreview1->setZoom(GmPreview1->zoom() - ReceiptPreview::zoomIncrement);
    }
}

void TFPosSetupForm::printActionExecute() {
    // The sample is rendered first, so the printout follows the settings as they are typed now.
    refreshClick();
    printReceipt();
}

void TFPosSetupForm::exitActionExecute() { close(); }

void TFPosSetupForm::helpActionExecute() {
    // The help page is looked up under the start directory from the context.
    ui::openHelpPage(ui::pathUnder(context.startDirectory, QStringLiteral("\\client_help\\receipt.htm")));
}
