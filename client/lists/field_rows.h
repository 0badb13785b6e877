// The rows of an edit dialog: each caption right-aligned in column 0 of the dialog's grid
// layout and its control in column 1, top to bottom.
#pragma once

#include <QString>

class QGridLayout;
class QWidget;

namespace ui {
class Edit;
}

class FieldRows {
  public:
    // The grid layout of `dialog`.
    explicit FieldRows(QWidget* dialog);

    void add(const QString& caption, QWidget* control);
    // A new edit named `objectName` in a row of its own.
    ui::Edit* edit(const char* objectName, const QString& caption);
    // A word-wrapped note in column 1.
    void note(const QString& text);

    QGridLayout* layout;
    // The next free row.
    int row = 0;

  private:
    QWidget* dialog;
};
