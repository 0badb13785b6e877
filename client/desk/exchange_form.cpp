// The exchange desk's controls, actions, keys and showing.
#include "client/desk/exchange_form.h"

#include "client/session/client_globals.h"
#include "client/receipt/receipt_font.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

namespace {

// The two sides' colours: light green for what the branch buys, light yellow for what it
// sells (stored colour values).
constexpr int32_t boughtColour = 8454016;
constexpr int32_t soldColour = 8253677;
// The height of every edit. Captions sit 3 pixels lower and 4 pixels shorter so that their text
// lines up with the edit's text.
constexpr int editHeight = 26;
// The buttons' row ends 32 pixels above 768, leaving room for a window manager's title bar
// over the maximised desk on a 1024 by 768 screen.
constexpr int bottomRow = 702;

// View mode has no save button to press.
const QString viewHintText = QStringLiteral("檢視找換記錄, 可按 [列印單據] 鈕重印單據.");

// A Window colour is only drawn when the widget fills its own background, so autoFillBackground is
// turned on for that role.
void paint(QWidget* control, QPalette::ColorRole role, int32_t colour) {
    QPalette palette = control->palette();
    palette.setColor(role, colourOf(colour));
    control->setPalette(palette);
    if (role == QPalette::Window) control->setAutoFillBackground(true);
}

QLabel* caption(const QString& text, QWidget* parent, int left, int top, int width) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(left, top + 3, width, editHeight - 4);
    return label;
}

// An edit with its caption to the left. Read-only and disabled edits take no Tab stop.
ui::Edit* captioned(const QString& text, QWidget* parent, int left, int top, int captionWidth,
                    int editWidth, bool readOnly = false) {
    // An empty caption adds no label, but the edit is still placed captionWidth to the right.
    // rate2 and profit pass 0.
    if (!text.isEmpty()) caption(text, parent, left, top, captionWidth);
    auto* edit = new ui::Edit(parent);
    edit->setGeometry(left + captionWidth, top, editWidth, editHeight);
    edit->setReadOnly(readOnly);
    // ClickFocus keeps read-only edits out of the Tab chain while still letting a click select
    // their text.
    if (readOnly) edit->setFocusPolicy(Qt::ClickFocus);
    return edit;
}

ui::Button* button(const QString& text, QWidget* parent, int left, int top, int width) {
    auto* b = new ui::Button(text, parent);
    b->setGeometry(left, top, width, 34);
    return b;
}

ui::Button* button(ui::Action* action, QWidget* parent, int left, int top, int width) {
    auto* b = new ui::Button(action, parent);
    b->setGeometry(left, top, width, 34);
    return b;
}

// One side's group: its rate and dealer rate (read only), the stock before and after.
QGroupBox* sideBox(QWidget* parent, const QString& title, int left, int32_t colour,
                   const QString& rateCaption, std::initializer_list<ui::Edit**> edits) {
    // Expects the four edits in the order: rate, dealer rate, stock before, stock after. The first
    // two are made read only, and the rows are 32 pixels apart.
    auto* box = new QGroupBox(title, parent);
    box->setGeometry(left, 4, 224, 156);
    paint(box, QPalette::Window, colour);
    const QString captions[] = {rateCaption, QStringLiteral("行家:"), QStringLiteral("開始:"),
                                QStringLiteral("完成:")};
    int row = 0;
    for (ui::Edit** edit : edits) {
        *edit = captioned(captions[row], box, 8, 22 + 32 * row, 56, 150, row < 2);
        row++;
    }
    return box;
}

// Return is the main keyboard's key, Enter the keypad's.
bool isEnter(const QKeyEvent& event) {
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

}  // namespace

// The controls must exist before the actions, because the action buttons are placed among them,
// and before the focus order, which chains them. The window is maximised only on a screen exactly
// 1024 by 768. The date comes from ui::platform, so a test's platform sets it.
TExchangeForm::TExchangeForm(CustomerWindows& customers, QWidget* owner)
    : ui::Form(owner), customers(customers) {
    setObjectName("ExchangeForm");
    setWindowTitle(QStringLiteral("外幣找換"));
    setMainWindowFrame();
    resize(1024, 768);
    buildControls();
    buildActions();
    setFocusOrder();
    if (ui::platform().screenSize() == QSize(1024, 768)) setWindowState(Qt::WindowMaximized);
    transDate->setDateTime(ui::platform().now());
}

TExchangeForm::~TExchangeForm() = default;

void TExchangeForm::buildControls() {
    buildCurrencyControls();
    buildFigureControls();
    buildExchangeControls();
    buildCustomerControls();
    buildBottomPanel();
}

// fromGrid's columns are the oid, the code, the name and the stock. Row 0 holds the headers.
// Column 1 is what a Ctrl quick code is matched against.
void TExchangeForm::buildCurrencyControls() {
    fromGrid = new ui::StringGrid(this);
    fromGrid->setObjectName("fromGrid");
    fromGrid->setGeometry(8, 8, 372, 620);
    fromGrid->setColCount(4);
    const QStringList fromHeaders{"ID", QStringLiteral("号"), QStringLiteral("买入 F2"),
                                  QStringLiteral("结存")};
    // Width 1 leaves the oid column in the grid but keeps it out of sight.
    const int fromWidths[] = {1, 30, 150, 170};
    for (int c = 0; c < 4; c++) {
        fromGrid->setCell(c, 0, fromHeaders[c]);
        fromGrid->setColWidth(c, fromWidths[c]);
    }
    paint(fromGrid, QPalette::Base, boughtColour);
    // fromGridDrawCell paints every cell itself and always reports the cell as drawn.
    fromGrid->onDrawCell = [this](QPainter& painter, const QRect& rect, int col, int row,
                                  ui::CellState state) {
        return fromGridDrawCell(painter, rect, col, row, state);
    };
    fromGrid->onSelectCell = [this](int, int row) { fromGridSelectCell(row); };
    fromGrid->onDblClick = [this] { fromGridDblClick(); };
    fromGrid->onKeyDown = [this](QKeyEvent& event) { return fromGridKeyDown(*fromGrid, event); };
    // Only fromGrid has this filter, so a Ctrl quick code ends in a pick only there. toGrid's key
    // presses still go through fromGridKeyDown below.
    fromGrid->installEventFilter(this);

    toGrid = new ui::StringGrid(this);
    toGrid->setObjectName("toGrid");
    toGrid->setGeometry(384, 8, 172, 620);
    toGrid->setColCount(1);
    toGrid->setCell(0, 0, QStringLiteral("卖出 F3"));
    toGrid->setColWidth(0, 150);
    paint(toGrid, QPalette::Base, soldColour);
    toGrid->onSelectCell = [this](int, int row) { toGridSelectCell(row); };
    toGrid->onDblClick = [this] { toGridDblClick(); };
    toGrid->onKeyDown = [this](QKeyEvent& event) { return fromGridKeyDown(*toGrid, event); };

    inBox = sideBox(this, QStringLiteral("買入"), 566, boughtColour, QStringLiteral("買入:"),
                    {&buy, &soldPrice, &fromBalance, &fromEndBalance});
    outBox = sideBox(this, QStringLiteral("賣出"), 796, soldColour, QStringLiteral("賣出:"),
                     {&sell, &sellCost, &toBalance, &toEndBalance});
    // The side figures start at "0" before any currency is chosen. The stock edits are then
    // disabled below, and the rate and dealer edits are read only from sideBox.
    for (ui::Edit* e : {buy, soldPrice, fromBalance, fromEndBalance, sell, sellCost, toBalance,
                        toEndBalance}) {
        e->setText("0");
        e->setRightAligned(true);
    }
    for (ui::Edit* e : {fromBalance, fromEndBalance, toBalance, toEndBalance}) e->setEnabled(false);

    buyIn = captioned(QStringLiteral("貨幣買入 F2:"), this, 566, 168, 110, 200, true);
    sellOut = captioned(QStringLiteral("貨幣賣出 F3:"), this, 566, 200, 110, 200, true);
}

void TExchangeForm::buildFigureControls() {
    // When checked, typing the paid amount moves the rate instead of the bought amount (see
    // toAmountKeyPress).
    change = new ui::CheckBox(QString(), this);
    change->setGeometry(566, 236, 20, 26);
    change->setFocusPolicy(Qt::ClickFocus);
    change->onClick = [this] { changeClick(); };
    rate = captioned(QStringLiteral("對換率 F5:"), this, 590, 236, 86, 120);
    rate->setText("1");
    rate->setRightAligned(true);
    rate2 = captioned(QString(), this, 800, 236, 0, 120);
    rate2->setText("1");
    rate2->setRightAligned(true);
    fromAmount = captioned(QStringLiteral("買入金額 F6:"), this, 566, 272, 110, 200);
    toAmount = captioned(QStringLiteral("賣出金額 F7:"), this, 566, 308, 110, 200);
    // Both amounts share the same bold font, four points above the default. Each side is then
    // painted its own colour.
    for (ui::Edit* e : {fromAmount, toAmount}) {
        e->setText("0");
        e->setRightAligned(true);
        QFont big = e->font();
        big.setPointSize(big.pointSize() + 4);
        big.setBold(true);
        e->setFont(big);
    }
    paint(fromAmount, QPalette::Base, boughtColour);
    paint(toAmount, QPalette::Base, soldColour);
    // Kept as a member so that FormShow can hide the caption together with the profit.
    Label28 = caption(QStringLiteral("預計利潤:"), this, 566, 344, 110);
    profit = captioned(QString(), this, 676, 344, 0, 200, true);
    profit->setText("0");
    profit->setRightAligned(true);

    // Enter in the bought amount or the rate recalculates everything from those two and moves on.
    fromAmount->onKeyDown = [this](QKeyEvent& event) { return rateKeyPress(event); };
    rate->onKeyDown = [this](QKeyEvent& event) { return rateKeyPress(event); };
    toAmount->onKeyDown = [this](QKeyEvent& event) { return toAmountKeyPress(event); };
    rate2->onKeyDown = [this](QKeyEvent& event) { return rate2KeyPress(event); };
}

void TExchangeForm::buildExchangeControls() {
    caption(QStringLiteral("分店:"), this, 566, 384, 110);
    branch = new ui::ComboBox(this);
    branch->setGeometry(676, 384, 200, editHeight);
    caption(QStringLiteral("日期:"), this, 566, 416, 110);
    transDate = new ui::DatePicker(this);
    transDate->setGeometry(676, 416, 200, editHeight);
    // The date and exchange number are shown only and cannot be edited.
    transDate->setEnabled(false);
    id = captioned(QStringLiteral("找換編號:"), this, 566, 448, 110, 200);
    id->setEnabled(false);
    employee = captioned(QStringLiteral("負責員工:"), this, 566, 480, 110, 200, true);
    cancelId = captioned(QStringLiteral("注銷編號:"), this, 566, 512, 110, 200);
    cancelId->onKeyDown = [this](QKeyEvent& event) { return cancelIdKeyPress(event); };
}

void TExchangeForm::buildCustomerControls() {
    customerBox = new QGroupBox(QStringLiteral("客戶資料"), this);
    customerBox->setGeometry(566, 546, 454, 152);
    customerId = captioned(QStringLiteral("客戶編號:"), customerBox, 8, 22, 80, 120);
    // Customer numbers are typed in upper case before customerIdKeyPress looks them up.
    customerId->setUpperCase(true);
    customerId->onKeyDown = [this](QKeyEvent& event) { return customerIdKeyPress(event); };
    name = captioned(QStringLiteral("姓名:"), customerBox, 220, 22, 50, 180, true);
    person = captioned(QStringLiteral("証件號碼:"), customerBox, 8, 54, 80, 120, true);
    mobile = captioned(QStringLiteral("手提電話:"), customerBox, 220, 54, 80, 150, true);
    address = captioned(QStringLiteral("地址:"), customerBox, 8, 86, 80, 362, true);
    searchButton = button(QStringLiteral("尋找"), customerBox, 88, 116, 80);
    searchButton->onClick = [this] { searchButtonClick(); };
    insertButton = button(QStringLiteral("新增"), customerBox, 176, 116, 80);
    insertButton->onClick = [this] { insertButtonClick(); };
    showButton = button(QStringLiteral("查看"), customerBox, 264, 116, 80);
    showButton->onClick = [this] { showButtonClick(); };

    // The transaction box starts hidden. setCustomer still resets its grid to the header row.
    GroupBox2 = new QGroupBox(QStringLiteral("交易資料"), this);
    GroupBox2->setGeometry(8, 520, 548, 108);
    GroupBox2->hide();
    grid = new ui::StringGrid(GroupBox2);
    grid->setGeometry(8, 20, 532, 80);
    grid->setColCount(3);
    const QStringList headers{"ID", QStringLiteral("交易编号"), QStringLiteral("交易金额")};
    const int widths[] = {1, 80, 80};
    for (int c = 0; c < 3; c++) {
        grid->setCell(c, 0, headers[c]);
        grid->setColWidth(c, widths[c]);
    }
}

void TExchangeForm::buildBottomPanel() {
    // The hint spans the width of the grids under them. FormShow swaps its text in view mode.
    hint = new QLabel(QStringLiteral("請輸入找換資料, 然後按 [儲存] 鈕儲存."), this);
    hint->setGeometry(8, 640, 548, 24);
}

void TExchangeForm::buildActions() {
    // Each action carries a key and a handler. Buttons built from an action show its caption and
    // run it. The no-print button is built from a plain caption, so it has no key.
    ui::ActionList* list = actions();
    list->setObjectName("ActionList1");
    fromAction = list->addNamed("fromAction", QStringLiteral("買入 F2"), Qt::Key_F2,
                                [this] { fromActionExecute(); });
    toAction = list->addNamed("toAction", QStringLiteral("賣出 F3"), Qt::Key_F3,
                              [this] { toActionExecute(); });
    saveAction = list->addNamed("saveAction", QStringLiteral("儲存列印 F4"), Qt::Key_F4,
                                [this] { saveActionExecute(true); });
    rateAction = list->addNamed("rateAction", QStringLiteral("對換率 F5"), Qt::Key_F5,
                                [this] { rateActionExecute(); });
    buyAction = list->addNamed("buyAction", QStringLiteral("買入金額 F6"), Qt::Key_F6,
                               [this] { buyActionExecute(); });
    sellAction = list->addNamed("sellAction", QStringLiteral("賣出金額 F7"), Qt::Key_F7,
                                [this] { sellActionExecute(); });
    saveRecordAction = list->addNamed("saveRecordAction", QStringLiteral("儲存交易 F8"), Qt::Key_F8,
                                      [this] { saveRecordActionExecute(); });
    cancelAction = list->addNamed("cancelAction", QStringLiteral("取消 Esc"), Qt::Key_Escape,
                                  [this] { cancelActionExecute(); });
    helpAction = list->addNamed("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1,
                                [this] { helpActionExecute(); });
    // Carries F11 without a handler: the key does nothing.
    printAction = list->addNamed("printAction", QStringLiteral("列印條碼驗證 F11"), Qt::Key_F11, {});
    // Carries F8 after saveRecordAction, which therefore always takes the key: the change
    // box is toggled with the mouse only.
    changeAction = list->addNamed("changeAction", QString(), Qt::Key_F8, [this] { changeActionExecute(); });

    helpButton = button(helpAction, this, 8, bottomRow, 110);
    saveRecordButton = button(saveRecordAction, this, 126, bottomRow, 130);
    // The save-record, identity-sheet and reprint buttons start hidden. enterViewMode and
    // setExchange show the latter two.
    saveRecordButton->hide();
    customerButton = button(QStringLiteral("大額列印"), this, 264, bottomRow, 110);
    customerButton->onClick = [this] { customerButtonClick(); };
    customerButton->hide();
    printButton = button(QStringLiteral("列印單據"), this, 382, bottomRow, 110);
    printButton->onClick = [this] { printButtonClick(); };
    printButton->hide();
    saveButton = button(saveAction, this, 566, bottomRow, 140);
    saveNoPrintButton = button(QStringLiteral("儲存不列印"), this, 714, bottomRow, 140);
    saveNoPrintButton->onClick = [this] { saveNoPrintButtonClick(); };
    cancelButton = button(cancelAction, this, 862, bottomRow, 150);
}

void TExchangeForm::setFocusOrder() {
    // Widgets not listed keep their default place in the Tab chain.
    QWidget* const order[] = {fromGrid, toGrid, fromAmount, rate, toAmount, rate2,
                              saveButton, saveNoPrintButton, cancelButton, customerId,
                              searchButton, insertButton, showButton, cancelId, branch,
                              helpButton};
    // Starting at 1, each widget is chained after the one before it.
    for (size_t i = 1; i < std::size(order); i++) setTabOrder(order[i - 1], order[i]);
}

// Must run before the window shows, because FormShow reads the mode to lock the figures.
void TExchangeForm::enterViewMode() {
    state.mode = DeskMode::view;
    customerButton->show();
    saveButton->hide();
    saveNoPrintButton->hide();
}

void TExchangeForm::FormShow() {
    // The profit and its caption are visible only to an employee with rightShowProfit. The
    // employee oid is taken at show time, from whoever is logged in then.
    bool showProfit = hasRight(currentEmployee->permission, rightShowProfit);
    Label28->setVisible(showProfit);
    profit->setVisible(showProfit);
    state.employeeOid = currentEmployee->oid;
    if (!isViewMode()) {
        fromGrid->setFocus();
        return;
    }
    // The viewed figures are read only rather than disabled, so that they keep the desk's
    // colours and black text; the grids, which cannot be read only, keep their ink.
    for (ui::Edit* e : {fromAmount, toAmount, rate}) e->setReadOnly(true);
    for (ui::StringGrid* g : {fromGrid, toGrid}) {
        g->setEnabled(false);
        ui::keepInkWhenDisabled(g);
    }
    hint->setText(viewHintText);
    inBox->hide();
    outBox->hide();
    cancelButton->setFocus();
}

bool TExchangeForm::fromGridDrawCell(QPainter& painter, const QRect& rect, int col, int row,
                                     ui::CellState state) {
    // Row 0 takes the grid's fixed colour. A selected row is drawn in the highlight colour with
    // white ink, and every other row in the grid's base colour.
    QColor fill = fromGrid->palette().color(QPalette::Base);
    QColor ink = Qt::black;
    if (row == 0) {
        fill = fromGrid->fixedColour();
    } else if (state.selected) {
        fill = fromGrid->palette().color(QPalette::Highlight);
        ink = Qt::white;
    }
    painter.fillRect(rect, fill);
    painter.setPen(ink);
    QString text = fromGrid->cell(col, row);
    // The stock column is right aligned 5 pixels in from the edge. Other columns are left aligned
    // 1 pixel in.
    if (col == 3) {
        painter.drawText(rect.adjusted(0, 0, -5, 0), Qt::AlignRight | Qt::AlignVCenter, text);
    } else {
        painter.drawText(rect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    return true;
}

bool TExchangeForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fromGrid && event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The key release is handled here but not consumed: it still goes on to the base class
        // filter.
        ui::guarded(this, [this, key] { fromGridKeyUp(*key); });
    }
    return ui::Form::eventFilter(watched, event);
}

bool TExchangeForm::fromGridKeyDown(ui::StringGrid&, QKeyEvent& event) {
    // Enter in either grid moves straight to the bought amount.
    if (isEnter(event)) {
        fromAmount->setFocus();
        return true;
    }
    if (event.key() == Qt::Key_Control) {
        // Pressing Ctrl starts a new quick code. Any key pressed with Ctrl held is swallowed,
        // whether or not it adds to the code.
        state.quickCode.clear();
        return false;
    }
    if (!(event.modifiers() & Qt::ControlModifier)) return false;
    // Keypad digits come as digits with the keypad flag.
    int key = event.key();
    // Qt's key codes for 0–9 and A–Z run in sequence, so the offset gives the character. Letters
    // are always added in upper case.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        state.quickCode += QChar('0' + (key - Qt::Key_0));
    } else if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        state.quickCode += QChar('A' + (key - Qt::Key_A));
    }
    return true;
}

void TExchangeForm::fromGridKeyUp(QKeyEvent& event) {
    // Releasing Ctrl ends the code: with Ctrl held, typing 0 then 1 picks the row whose column 1
    // reads "01".
    if (event.key() == Qt::Key_Control) quickPick();
}

void TExchangeForm::quickPick() {
    // The first matching row wins. When nothing matches, nothing changes, and the code stays until
    // Ctrl is pressed again.
    for (int row = 1; row < fromGrid->rowCount(); row++) {
        if (fromGrid->cell(1, row) != state.quickCode) continue;
        selectRow(fromGrid, row);
        selectCurrency(row, true);
        return;
    }
}

void TExchangeForm::focusNextControl() {
    // The next control is found by the Tab chain set in setFocusOrder.
    focusNextChild();
    // The edit entered shows its text chosen, so that typing replaces it.
    if (auto* edit = qobject_cast<QLineEdit*>(focusWidget())) edit->selectAll();
}

void TExchangeForm::focusAndSelect(ui::Edit* edit) {
    edit->selectAll();
    edit->setFocus();
}

bool TExchangeForm::rateKeyPress(QKeyEvent& event) {
    // The viewed figures are read only: Enter there works nothing out.
    if (!isEnter(event) || isViewMode()) return false;
    // If a text is not a number, recalculate throws and focus stays where it is.
    recalculate();
    focusNextControl();
    return true;
}

bool TExchangeForm::toAmountKeyPress(QKeyEvent& event) {
    if (!isEnter(event) || isViewMode()) return false;
    // change decides whether the rate or the bought amount follows the typed paid amount. Focus
    // then goes to the save button.
    figures([this](ExchangeFigures& f) { f.typeSoldAmount(change->isChecked()); });
    saveButton->setFocus();
    return true;
}

bool TExchangeForm::rate2KeyPress(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    // The typed inverse rate drives the rate and amounts. The paid amount then gets focus with its
    // text chosen.
    figures([](ExchangeFigures& f) { f.typeInverseRate(); });
    focusAndSelect(toAmount);
    return true;
}

bool TExchangeForm::toForeignKeyPress(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    toAmount->setFocus();
    return true;
}

void TExchangeForm::changeClick() {
    // A disabled paid-amount edit is not given focus.
    if (toAmount->isEnabled()) focusAndSelect(toAmount);
}

void TExchangeForm::changeActionExecute() {
    // Toggles the box, then gives the same focus as a mouse click would.
    change->setChecked(!change->isChecked());
    changeClick();
}

void TExchangeForm::fromActionExecute() { fromGrid->setFocus(); }

void TExchangeForm::toActionExecute() { toGrid->setFocus(); }

void TExchangeForm::rateActionExecute() { focusAndSelect(rate); }

void TExchangeForm::buyActionExecute() { focusAndSelect(fromAmount); }

void TExchangeForm::sellActionExecute() { focusAndSelect(toAmount); }

// Closes the modal desk with the cancel result.
void TExchangeForm::cancelActionExecute() { done(ui::mrCancel); }

void TExchangeForm::helpActionExecute() {
    // The help page is looked up under the program's start directory.
    ui::openHelpPage(ui::pathUnder(startDirectory(), QStringLiteral("\\client_help\\exchange.htm")));
}

bool TExchangeForm::customerIdKeyPress(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    // Enter looks up the typed number; the customer found, or none, replaces the customer shown.
    findCustomer(customerId->text());
    return true;
}

// An empty number is passed, so the lookup gets no typed text to match.
void TExchangeForm::searchButtonClick() { findCustomer(QString()); }
