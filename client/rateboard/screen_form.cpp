/*
 * Builds the rate board window from a default design of seventeen controls: the background, four
 * flags and twelve labels. The list controls is the board's state, and widgets holds the matching
 * widgets in the same order, so index i of one belongs to index i of the other. Every change first
 * goes into a state and is then shown through showState, whether it comes from a stored layout, a
 * display tick or a design action. In display mode each timer tick asks the server for one
 * currency and fills row tickCount mod boardRows. In design mode the designer sheet and the menu
 * actions edit the states, and Save writes them to the local database.
 */
#include "client/rateboard/screen_form.h"

#include "client/rateboard/screen_designer.h"
#include "client/receipt/receipt_font.h"
#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "client/session/local_database.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/image.h"
#include "ui/platform.h"

#include <QEvent>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>

#include <climits>

namespace {

constexpr int32_t buttonFaceColour = (int32_t)0x8000000F;

// The rows of the default design, spread over the design height.
constexpr int firstRowTop = 40;
// Row r's flag sits at 40 + 170·r and its labels 20 pixels lower; for example, the fourth row's
// flag is at 550 and its labels at 570.
constexpr int rowStep = 170;

LayoutControl picture(const QString& name, QRect bounds) {
    LayoutControl c;
    c.name = name;
    c.className = "TImage";
    c.bounds = bounds;
    return c;
}

LayoutControl label(const QString& name, QRect bounds, const QString& sample) {
    LayoutControl c;
    c.name = name;
    c.className = "TLabel";
    c.bounds = bounds;
    c.setStoredFont(ReceiptFont::of("Arial", 36, true));   // 48 pixels at 96 dpi
    c.fontColour = Qt::red;
    c.colour = colourOf(buttonFaceColour);
    c.text = sample;
    return c;
}

// The board as designed: the background, then the four flags, then the twelve labels.
std::vector<LayoutControl> defaultDesign() {
    std::vector<LayoutControl> board;
    board.push_back(
        picture("bgImage", QRect(0, 0, TScreenForm::designWidth, TScreenForm::designHeight)));
    for (int r = 0; r < boardRows; r++) {
        board.push_back(picture(QString("image%1").arg(r + 1),
                                QRect(30, firstRowTop + r * rowStep, 100, 100)));
    }
    for (int r = 0; r < boardRows; r++) {
        int top = firstRowTop + r * rowStep + 20;
        QString row = QString::number(r + 1);
        // Each row's labels are added as name, buy, sell, and buildControls finds c1, c1b and c1s
        // by this order.
        board.push_back(label("c" + row, QRect(160, top, 300, 60), QStringLiteral("貨幣")));
        board.push_back(label("c" + row + "b", QRect(490, top, 240, 60), QStringLiteral("買入")));
        board.push_back(label("c" + row + "s", QRect(760, top, 240, 60), QStringLiteral("賣出")));
    }
    return board;
}

int4 branchOfEmployee() {
    return (int4)currentEmployee->branch.getOid();
}

}  // namespace

TScreenForm::TScreenForm(QWidget* owner, LocalDatabase& database)
    : ui::Form(owner), database(database) {
    setObjectName("ScreenForm");
    setWindowTitle(QStringLiteral("Rate Board"));
    design = defaultDesign();
    // controls starts as a copy of the design; design itself is never edited, so later loads and
    // resets can start again from it.
    controls = design;
    buildControls();
    buildActions();
    buildMenus();
    showStates();
    resize(designWidth, designHeight);
}

TScreenForm::~TScreenForm() = default;

void TScreenForm::buildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    client = new QWidget(this);
    client->setObjectName("client");
    client->installEventFilter(this);
    layout->addWidget(client);

    // One widget is made per state, in the same order, because stateOf and widgetOf depend on the
    // indices matching. Every class other than TImage becomes a QLabel.
    for (const LayoutControl& state : controls) {
        QWidget* widget = nullptr;
        if (state.className == "TImage") {
            auto* view = new ui::ImageView(client);
            view->setStretch(true);
            widget = view;
        } else {
            // Transparent: the background shows around the text.
            auto* text = new QLabel(client);
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            widget = text;
        }
        widget->setObjectName(state.name);
        widgets.push_back(widget);
    }
    // The indices follow defaultDesign: 0 is the background, 1 to 4 are the flags, then come three
    // labels per row. For example, the second row (r = 1) takes widgets 8, 9 and 10.
    bgImage = static_cast<ui::ImageView*>(widgets[0]);
    for (int r = 0; r < boardRows; r++) {
        image[r] = static_cast<ui::ImageView*>(widgets[1 + r]);
        name[r] = static_cast<QLabel*>(widgets[1 + boardRows + 3 * r]);
        buy[r] = static_cast<QLabel*>(widgets[2 + boardRows + 3 * r]);
        sell[r] = static_cast<QLabel*>(widgets[3 + boardRows + 3 * r]);
    }

    // Created after the controls, so it is the area's last child and is stacked above them; its
    // controls() leaves it out.
    FormDesigner1 = new ScreenDesigner(client);
    FormDesigner1->setFixed(bgImage);
    FormDesigner1->onSelect = [this](QWidget* control) { FormDesigner1SelectControl(control); };
    FormDesigner1->onChange = [this](QWidget* control) {
        // A move or resize made in the designer is written back to the state, so that a later save
        // keeps it.
        stateOf(control).bounds = control->geometry();
    };

    Timer1 = new ui::Timer(this);
    Timer1->owner = this;
    Timer1->setEnabled(false);
    // The timer stays off with interval 0 until restartTicks sets the real interval; formShow
    // starts it only once that interval is non-zero.
    Timer1->setInterval(0);
    Timer1->onTimer = [this] { Timer1Timer(); };
}

void TScreenForm::buildActions() {
    ui::ActionList* list = actions();
    valueSettingAction = list->addNamed("valueSettingAction", "Value Setting", Qt::Key_unknown,
                                        [this] { ValueSetting1Click(); });
    positionSettingAction =
        list->addNamed("positionSettingAction", "Position and Font Setting", Qt::Key_unknown,
                       [this] { PositionAndFontSetting1Click(); });
    saveAction = list->addNamed("saveAction", "&Save", Qt::Key_F4, [this] { Save1Click(); });
    resetAction = list->addNamed("resetAction", "Reset", Qt::Key_unknown, [this] { Reset1Click(); });
    closeAction =
        list->addNamed("closeAction", "Close", Qt::Key_Escape, [this] { closeActionExecute(); });
    fontAction = list->addNamed("fontAction", "Font", QKeyCombination(Qt::CTRL, Qt::Key_F),
                                [this] { Font1Click(); });
    colorAction = list->addNamed("colorAction", "Color", Qt::Key_unknown, [this] { Color1Click(); });
    visibleAction =
        list->addNamed("visibleAction", "Visible", Qt::Key_Insert, [this] { Visible1Click(); });
    invisibleAction =
        list->addNamed("invisibleAction", "Invisible", Qt::Key_Delete, [this] { Invisible1Click(); });
    textAction = list->addNamed("textAction", "Text", QKeyCombination(Qt::CTRL, Qt::Key_T),
                                [this] { Text1Click(); });
}

void TScreenForm::buildMenus() {
    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName("MainMenu1");
    // Menu items run the window's actions; the keys are the actions' own, so the items
    // only name them.
    auto item = [](QMenu* menu, ui::Action* action, const QString& key = QString()) {
        QAction* entry = menu->addAction(key.isEmpty() ? action->caption()
                                                       : action->caption() + "\t" + key);
        entry->setObjectName(action->objectName());
        QObject::connect(entry, &QAction::triggered, action, [action] { action->execute(); });
        QObject::connect(action, &ui::Action::changed, entry,
                         [entry, action] { entry->setEnabled(action->isEnabled()); });
    };
    Form1 = MainMenu1->addMenu("&Form");
    Form1->setObjectName("Form1");
    item(Form1, valueSettingAction);
    item(Form1, positionSettingAction);
    item(Form1, saveAction, "F4");
    item(Form1, resetAction);
    item(Form1, closeAction, "Esc");
    Edit1 = MainMenu1->addMenu("Edit");
    Edit1->setObjectName("Edit1");
    item(Edit1, fontAction, "Ctrl+F");
    item(Edit1, colorAction);
    item(Edit1, visibleAction, "Ins");
    item(Edit1, invisibleAction, "Del");
    item(Edit1, textAction, "Ctrl+T");
    // The menu bar takes the layout's menu-bar slot above client, so showing or hiding it leaves
    // the controls' coordinates alone.
    static_cast<QVBoxLayout*>(QWidget::layout())->setMenuBar(MainMenu1);
}

void TScreenForm::setDesignMenus(bool on) {
    MainMenu1->setVisible(on);
    // On the live board these keys would store today's rates as the layout, or change the
    // board in front of the customers: with the menus they go.
    for (ui::Action* action : {valueSettingAction, positionSettingAction, saveAction, resetAction,
                               fontAction, colorAction, visibleAction, invisibleAction,
                               textAction}) {
        action->setEnabled(on);
    }
}

void TScreenForm::enterDisplayMode(ServerConnection* c) {
    // Every start of the display comes here; new flags would hide the shown board.
    Qt::WindowFlags borderless = Qt::Window | Qt::FramelessWindowHint;
    if (windowFlags() != borderless) setWindowFlags(borderless);
    // It comes up while the teller types elsewhere: the keys stay where they were.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setDesignMenus(false);
    FormDesigner1->setActive(false);
    connection = c;
    loadLayout();
}

void TScreenForm::enterDesignMode(bool storedLayout) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setDesignMenus(true);
    // With no connection, formShow does not start the timer, and any tick that still runs returns
    // without calling the server.
    connection = nullptr;
    if (storedLayout) {
        loadLayout();
    } else {
        // Goes back to the design in memory without reading the database.
        controls = design;
        showStates();
    }
    FormDesigner1->setActive(true);
}

void TScreenForm::loadLayout() {
    // From the design each time: rows only overlay, and a control without a row shows
    // as designed, not as the layout before.
    controls = design;
    ::loadLayout(database, controls);
    // Both the form's selection and the designer's are cleared, so edits made after a load start
    // with no control selected.
    selectedControl = nullptr;
    FormDesigner1->select(nullptr);
    showStates();
}

void TScreenForm::setBackground(const QImage& picture) {
    LayoutControl& state = stateOf(bgImage);
    state.picture = picture;
    showState(state);
}

void TScreenForm::restartTicks(int intervalMs) {
    tickCount = 0;
    Timer1->setInterval(intervalMs);
    Timer1Timer(true);
}

LayoutControl& TScreenForm::stateOf(QWidget* control) {
    // A linear search over widgets; a widget that buildControls did not make throws logic_error.
    for (size_t i = 0; i < widgets.size(); i++) {
        if (widgets[i] == control) return controls[i];
    }
    throw std::logic_error("not a control of the rate board");
}

QWidget* TScreenForm::widgetOf(const LayoutControl& state) const {
    // state must be an element of controls, because its offset from controls.data() is used as the
    // index into widgets.
    return widgets[(size_t)(&state - controls.data())];
}

void TScreenForm::showState(const LayoutControl& state) {
    QWidget* widget = widgetOf(state);
    // The background fills the client area whatever its stored bounds.
    widget->setGeometry(widget == bgImage ? client->rect() : state.bounds);
    widget->setVisible(state.visible);
    // Labels take the font, colour and text; every other widget is an ImageView and takes only the
    // picture.
    if (auto* text = qobject_cast<QLabel*>(widget)) {
        text->setFont(drawingFont(state.font));
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, state.fontColour);
        text->setPalette(palette);
        text->setText(state.text);
    } else {
        static_cast<ui::ImageView*>(widget)->setPicture(state.picture);
    }
}

void TScreenForm::showStates() {
    for (const LayoutControl& state : controls) showState(state);
}

bool TScreenForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client && event->type() == QEvent::Resize) {
        // Keeps the background's stored bounds equal to the client area, so a saved layout records
        // the area's size at the moment of saving.
        bgImage->setGeometry(client->rect());
        stateOf(bgImage).bounds = client->rect();
    }
    return ui::Form::eventFilter(watched, event);
}

void TScreenForm::formShow() {
    // Starts only when there is a connection and restartTicks has given an interval; design mode
    // clears the connection, so its window never ticks.
    if (connection != nullptr && Timer1->interval() != 0) Timer1->setEnabled(true);
}

void TScreenForm::formClose() { Timer1->setEnabled(false); }

// Display ----------------------------------------------------------------------------

void TScreenForm::clearRows() {
    // A default BoardRow has Flag::none and empty texts, so every flag and every label is blanked.
    for (int r = 0; r < boardRows; r++) showRow(r, BoardRow());
}

void TScreenForm::showRow(int row, const BoardRow& shown) {
    LayoutControl& flag = stateOf(image[row]);
    if (shown.flag == BoardRow::Flag::picture) flag.picture = shown.picture;
    if (shown.flag == BoardRow::Flag::none) flag.picture = QImage();
    showState(flag);
    const QString* texts[] = {&shown.name, &shown.buy, &shown.sell};
    QLabel* labels[] = {name[row], buy[row], sell[row]};
    for (int i = 0; i < 3; i++) {
        LayoutControl& state = stateOf(labels[i]);
        state.text = *texts[i];
        showState(state);
    }
}

void TScreenForm::Timer1Timer(bool started) {
    if (started) clearRows();
    // The timer stays off while the server call runs and comes back on only in Resume's
    // destructor, so ticks cannot overlap.
    Timer1->setEnabled(false);
    // Whatever the tick meets, the count goes on and the timer runs again.
    struct Resume {
        TScreenForm& form;
        ~Resume() {
            // Wraps to 0 at INT_MAX instead of overflowing.
            form.tickCount = form.tickCount == INT_MAX ? 0 : form.tickCount + 1;
            form.Timer1->setEnabled(true);
        }
    } resume{*this};
    // Resume still runs on this early return, so tickCount advances even without a connection.
    if (connection == nullptr) return;
    Reply reply = connection->call(foreignRateRequest(tickCount, branchOfEmployee()));
    if (std::optional<BoardRow> shown = readBoardRow(reply)) {
        // For example, tick 5 fills row 1 (5 mod 4); a refused or failed reply leaves that row as
        // it was, while the count still moves on.
        showRow(tickCount % boardRows, *shown);
    }
}

// Design -----------------------------------------------------------------------------

void TScreenForm::ValueSetting1Click() { FormDesigner1->setActive(false); }

void TScreenForm::PositionAndFontSetting1Click() { FormDesigner1->setActive(true); }

void TScreenForm::FormDesigner1SelectControl(QWidget* control) { selectedControl = control; }

void TScreenForm::Save1Click() {
    // If saveLayout throws, the flags and the modal result are left unset and the window stays
    // open.
    saveLayout(database, controls);
    saved = true;
    reset = false;
    setModalResult(ui::mrOk);
}

void TScreenForm::Reset1Click() {
    if (!ui::yesNoBox("这功能返回最初系统的预设, 确定吗?", this)) return;
    // Carried out by the settings dialog's OK, together with the settings.
    reset = true;
    saved = false;
    setModalResult(ui::mrOk);
}

void TScreenForm::closeActionExecute() {
    // The timer is stopped before the window is closed with Cancel.
    Timer1->setEnabled(false);
    setModalResult(ui::mrCancel);
}

void TScreenForm::Font1Click() {
    if (selectedControl == nullptr) return;
    LayoutControl& state = stateOf(selectedControl);
    // Only labels and memos have a font; with any other selection the action does nothing.
    if (state.className != "TLabel" && state.className != "TMemo") return;
    // Offered as drawn, so that the dialog finds the face this machine shows for it.
    QFont font = drawingFont(state.font);
    if (!ui::platform().chooseFont(font, this)) return;
    // Shown as it will be stored, so the design window and the live board agree.
    state.setStoredFont(receiptFontOf(font, state.storedFont));
    showState(state);
}

void TScreenForm::Color1Click() {
    if (selectedControl == nullptr) return;
    LayoutControl& state = stateOf(selectedControl);
    bool text = state.className == "TLabel" || state.className == "TMemo";
    if (!text && state.className != "TShape") return;
    // Text controls change their font colour and shapes change their brush colour; images, panels
    // and the rest are left unchanged.
    QColor& colour = text ? state.fontColour : state.colour;
    QColor chosen = colour;
    if (!ui::platform().chooseColour(chosen, this)) return;
    colour = chosen;
    showState(state);
}

void TScreenForm::Visible1Click() { setSelectedVisible(true); }

void TScreenForm::Invisible1Click() { setSelectedVisible(false); }

bool TScreenForm::setSelectedVisible(bool on) {
    if (selectedControl == nullptr) return false;
    LayoutControl& state = stateOf(selectedControl);
    state.visible = on;
    showState(state);
    // The designer is repainted so that a hidden control's dashed outline appears or goes away.
    FormDesigner1->update();
    return true;
}

void TScreenForm::Text1Click() {
    // Shows the selected control whatever its class, and only then checks that it is a label
    // before asking for text.
    if (!setSelectedVisible(true)) return;
    LayoutControl& state = stateOf(selectedControl);
    if (state.className != "TLabel") return;
    QString text = state.text;
    if (!ui::inputBox("输入新的字串:", text, this, 1)) return;
    // The layout keeps its texts in GBK: one that GBK cannot hold is refused now, rather
    // than when the layout is saved.
    try {
        (void)textField(QStringLiteral("字串"), text);
    } catch (const FieldError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), this);
        return;
    }
    // Only a text that passed the GBK check reaches the state.
    state.text = text;
    showState(state);
}
