/*
 * Routes key presses to per-window action lists and ties push buttons to actions. Building an
 * ActionList installs one application-wide event filter, once while qApp exists. For each key
 * press aimed at a widget, the filter finds the target's top-level window, walks that window's
 * direct ActionList children, and hands the key to the first action whose shortcut matches.
 * Buttons either run their bound action or their own onClick, and follow the action's caption,
 * enabled state and visibility through its signals.
 */
#include "ui/actions.h"

#include "ui/guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#if defined(__SANITIZE_THREAD__)
// A ThreadSanitizer build posts every event through a wrapper that releases its address
// (tests/sanitizer/qt_post_event_lock.cpp); acquiring it here, where a posted event first
// meets our code, tells the sanitizer the order that Qt's own queue lock gives.
extern "C" void __tsan_acquire(void* address);
#endif

namespace ui {

namespace {

// Sees every key press of the application before the focused control does.
class ShortcutFilter : public QObject {
  public:
    using QObject::QObject;

    // Installed on qApp, so it sees events for every object; returning true consumes the key
    // before the focused control gets it, and anything that is not a key press on a widget passes
    // untouched.
    bool eventFilter(QObject* target, QEvent* event) override {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(event);
#endif
        if (event->type() != QEvent::KeyPress || !target->isWidgetType()) {
            return false;
        }
        // window() maps a key typed in any child control to the top-level widget that owns the
        // action lists.
        QWidget* window = static_cast<QWidget*>(target)->window();
        if (window == nullptr || !window->isEnabled()) {
            return false;
        }
        QKeyCombination key = keyOf(*static_cast<QKeyEvent*>(event));
        // Only lists made directly under the window are consulted, in child order; a list parented
        // to a nested widget never gets keys.
        const auto lists = window->findChildren<ActionList*>(Qt::FindDirectChildrenOnly);
        for (ActionList* list : lists) {
            // The first matching action ends the search even when disabled: execute then returns
            // false, the key reaches the control, and later lists are not tried.
            if (Action* action = list->actionFor(key)) {
                return action->execute();
            }
        }
        return false;
    }
};

void installShortcutFilter() {
    // The QPointer goes null if the filter dies with its qApp, so an ActionList built under a new
    // application installs a fresh filter; with no qApp nothing is installed and the next list
    // tries again.
    static QPointer<ShortcutFilter> filter;
    if (filter == nullptr && qApp != nullptr) {
        filter = new ShortcutFilter(qApp);
        qApp->installEventFilter(filter);
    }
}

}  // namespace

QKeyCombination keyOf(const QKeyEvent& event) {
    // Keypad Enter arrives as Key_Enter plus KeypadModifier and comes out as plain Key_Enter;
    // Shift+F2 keeps its Shift, so it does not match a bare F2 shortcut.
    return QKeyCombination(event.modifiers() & ~Qt::KeypadModifier, Qt::Key(event.key()));
}

Action::Action(ActionList* list) : QObject(list) {}

// Holds only while the action's parent is the list it was made in.
ActionList* Action::list() const { return static_cast<ActionList*>(parent()); }

void Action::setCaption(const QString& caption) {
    if (caption == captionText) return;
    captionText = caption;
    Q_EMIT changed();
}

// Emits nothing: bound buttons show the caption, not the shortcut.
void Action::setShortcut(QKeyCombination shortcut) { key = shortcut; }

void Action::setEnabled(bool on) {
    if (on == enabled) return;
    enabled = on;
    Q_EMIT changed();
}

void Action::setVisible(bool on) {
    if (on == visible) return;
    visible = on;
    Q_EMIT visibilityChanged(on);
}

bool Action::execute() {
    if (!enabled) return false;
    // The handler may free the window, and this action with it: nothing of it is used after.
    runHandler(onExecute, list() != nullptr ? list()->window() : nullptr);
    // True even when onExecute is empty, so the filter still consumes the key.
    return true;
}

// Called for every list; the static QPointer inside makes repeated calls install nothing more.
ActionList::ActionList(QWidget* window) : QObject(window) { installShortcutFilter(); }

QWidget* ActionList::window() const { return static_cast<QWidget*>(parent()); }

Action* ActionList::add(const QString& caption, QKeyCombination shortcut,
                        std::function<void()> handler) {
    auto* action = new Action(this);
    action->setCaption(caption);
    action->setShortcut(shortcut);
    action->onExecute = std::move(handler);
    // Actions are kept in adding order, which actionFor scans, so the earlier of two actions
    // sharing a key wins.
    items.push_back(action);
    return action;
}

Action* ActionList::addNamed(const char* objectName, const QString& caption,
                             QKeyCombination shortcut, std::function<void()> handler) {
    Action* action = add(caption, shortcut, std::move(handler));
    action->setObjectName(objectName);
    return action;
}

Action* ActionList::actionFor(QKeyCombination key) const {
    for (Action* action : items) {
        // Actions without a shortcut never match, even for a key press whose key is Key_unknown.
        if (action->hasShortcut() && action->shortcut() == key) return action;
    }
    return nullptr;
}

Button::Button(QWidget* parent) : QPushButton(parent) {
    // With auto-default and default off, Enter in a dialog does not press this button through
    // QDialog; Enter on the focused button is handled in keyPressEvent instead.
    setAutoDefault(false);
    setDefault(false);
    connect(this, &QPushButton::clicked, this, &Button::run);
}

Button::Button(const QString& caption, QWidget* parent) : Button(parent) { setText(caption); }

Button::Button(Action* action, QWidget* parent) : Button(parent) { setAction(action); }

void Button::setAction(Action* action) {
    // Drops every link from the previous action to this button, the destroyed handler included.
    if (bound != nullptr) disconnect(bound, nullptr, this, nullptr);
    bound = action;
    if (bound == nullptr) return;
    connect(bound, &Action::changed, this, &Button::syncFromAction);
    connect(bound, &Action::visibilityChanged, this, &QWidget::setVisible);
    // Clearing the pointer when the action dies keeps run from calling into a freed action.
    connect(bound, &QObject::destroyed, this, [this] { bound = nullptr; });
    syncFromAction();
    // Only hides; a visible action leaves whatever visibility the button already has.
    if (!bound->isVisible()) setVisible(false);
}

void Button::keyPressEvent(QKeyEvent* event) {
    bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        // The event is accepted either way, but a held Enter clicks only once.
        if (!event->isAutoRepeat()) click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void Button::syncFromAction() {
    setText(bound->caption());
    setEnabled(bound->isEnabled());
}

void Button::run() {
    if (bound != nullptr) {
        // execute applies the action's enabled check; a click on a disabled action's button does
        // nothing more.
        bound->execute();
    } else {
        runHandler(onClick, window());
    }
}

}  // namespace ui
