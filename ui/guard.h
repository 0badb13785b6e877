// C++ exceptions never cross Qt's event loop: every handler that the windows hang on a
// control, an action or a timer runs inside guarded(), which shows what escapes it (a typed
// amount that is not a number, an engine error) with messageBox and returns normally.
#pragma once

#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace ui {

// Shows an escaped exception's text to the user, owned by `owner`.
void reportException(QWidget* owner, const QString& text) noexcept;

// Runs f; an exception that escapes it is shown and swallowed. True when f returned.
template <class F>
bool guarded(QWidget* owner, F&& f) noexcept {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const std::exception& e) {
        reportException(owner, QString::fromUtf8(e.what()));
    } catch (...) {
        reportException(owner, QStringLiteral("未知错误"));
    }
    return false;
}

// Runs a handler hung on a control, an action or a timer inside the guard, with `args`;
// nothing runs when none is set. It runs on a copy: a handler may free its control, and
// itself with it.
template <class Handler, class... Args>
void runHandler(const Handler& handler, QWidget* owner, Args&&... args) {
    if (!handler) return;
    Handler copy = handler;
    guarded(owner, [&] { copy(std::forward<Args>(args)...); });
}

// Shows the hourglass for its lifetime; the cursor comes back on every way out of the scope,
// an exception included.
class WaitCursor {
  public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace ui
