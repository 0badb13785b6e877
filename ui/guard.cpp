#include "ui/guard.h"

#include "ui/dialogs.h"

#include <QApplication>

#include <cstdio>

namespace ui {

void reportException(QWidget* owner, const QString& text) noexcept {
    try {
        messageBox(text, owner);
    } catch (...) {
        // The message itself failed (out of memory, say): keep the event loop alive.
        std::fputs("kesto: an error could not be shown\n", stderr);
    }
}

WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace ui
