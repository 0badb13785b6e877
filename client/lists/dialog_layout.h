// The pieces the master-data dialogs are laid out from: captions and edits at fixed
// places, as the dialogs were designed, and the button panel at the top that a printout
// of the dialog leaves out.
#pragma once

#include <QString>

#include <initializer_list>

class QLabel;
class QWidget;

namespace ui {
class Button;
class Edit;
class Panel;
}  // namespace ui

constexpr int dialogFieldHeight = 26;

QLabel* placeLabel(QWidget* parent, const QString& text, int left, int top, int width);
// A read-only edit takes the focus only from a click, so that Tab passes it by.
ui::Edit* placeEdit(QWidget* parent, const char* name, int left, int top, int width,
                    bool readOnly = false);
// The panel across the top of a dialog with `buttons` from its left.
ui::Panel* buttonPanel(QWidget* dialog, int width, std::initializer_list<ui::Button*> buttons);
// The dialog's controls on paper (without the button panel) in the print preview.
void printDialog(QWidget* dialog, ui::Panel* buttons);
