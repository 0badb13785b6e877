// Actions with captions and function-key shortcuts, and the buttons that show them.
//
// Shortcuts are ours, not Qt's: Qt fires no shortcut at all when two of a window carry one
// key, while the system's windows rely on the first action of the window's list winning
// (a list window's delete action carries F2 after the insert action, so F2 inserts and
// delete is reached by its button only). One application-wide filter looks at every key
// press before the focused control does: the first action of the window's action lists
// whose shortcut is the key runs when it is enabled and takes the key; when that action is
// disabled the key goes on to the control as if no action had it.
#pragma once

#include <QKeyCombination>
#include <QObject>
#include <QPushButton>
#include <QString>

#include <functional>
#include <vector>

class QKeyEvent;

namespace ui {

class ActionList;

class Action : public QObject {
    Q_OBJECT
  public:
    explicit Action(ActionList* list);

    QString caption() const { return captionText; }
    void setCaption(const QString& caption);
    // No shortcut when `key` is Qt::Key_unknown (the default).
    QKeyCombination shortcut() const { return key; }
    void setShortcut(QKeyCombination key);
    bool hasShortcut() const { return key.key() != Qt::Key_unknown; }
    bool isEnabled() const { return enabled; }
    void setEnabled(bool enabled);
    bool isVisible() const { return visible; }
    void setVisible(bool visible);

    // The handler; an action without one does nothing when it runs.
    std::function<void()> onExecute;

    // Runs the handler inside the handler guard when the action is enabled; false otherwise.
    bool execute();

    ActionList* list() const;

  Q_SIGNALS:
    void changed();
    void visibilityChanged(bool visible);

  private:
    QString captionText;
    QKeyCombination key{Qt::Key_unknown};
    bool enabled = true;
    bool visible = true;
};

// The actions of one window, in their order. Made as a child of the window (the top-level
// widget) whose keys it serves.
class ActionList : public QObject {
    Q_OBJECT
  public:
    explicit ActionList(QWidget* window);

    Action* add(const QString& caption, QKeyCombination shortcut = Qt::Key_unknown,
                std::function<void()> handler = {});
    // add, the action then named objectName (how tests and scripts find it).
    Action* addNamed(const char* objectName, const QString& caption, QKeyCombination shortcut,
                     std::function<void()> handler);
    const std::vector<Action*>& actions() const { return items; }
    QWidget* window() const;

    // The first action of the list that carries the key, or nullptr.
    Action* actionFor(QKeyCombination key) const;

  private:
    std::vector<Action*> items;
};

// The key of a key press as a shortcut compares it (the keypad flag left out).
QKeyCombination keyOf(const QKeyEvent& event);

// A push button that is never a default button. Bound to an action, it shows the action's
// caption, enabled state and visibility whenever the action changes, and runs the action
// when clicked; hiding the button leaves the action's shortcut working. Enter on the
// button that has the focus clicks it, as Space does: a window that moves the focus to a
// button after the last field (the exchange desk's save) lets the teller go on with Enter.
class Button : public QPushButton {
    Q_OBJECT
  public:
    explicit Button(QWidget* parent = nullptr);
    Button(const QString& caption, QWidget* parent);
    Button(Action* action, QWidget* parent);

    void setAction(Action* action);
    Action* action() const { return bound; }

    // A handler for a button without an action.
    std::function<void()> onClick;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void syncFromAction();
    void run();
    Action* bound = nullptr;
};

}  // namespace ui
