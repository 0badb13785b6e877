/*
 * Fills the dialog's grid layout one row at a time. add, edit and note each use the current `row`
 * and then advance it, so rows appear in call order.
 */
#include "client/lists/field_rows.h"

#include "ui/controls.h"

#include <QGridLayout>
#include <QLabel>

FieldRows::FieldRows(QWidget* dialog) : layout(new QGridLayout(dialog)), dialog(dialog) {}

void FieldRows::add(const QString& caption, QWidget* control) {
    // The caption sits right and top, so it stays level with the first line of a taller control.
    layout->addWidget(new QLabel(caption, dialog), row, 0, Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(control, row, 1);
    row++;
}

ui::Edit* FieldRows::edit(const char* objectName, const QString& caption) {
    auto* control = new ui::Edit(dialog);
    control->setObjectName(objectName);
    add(caption, control);
    return control;
}

void FieldRows::note(const QString& text) {
    auto* label = new QLabel(text, dialog);
    label->setWordWrap(true);
    // A note fills column 1 only and still uses up a row.
    layout->addWidget(label, row++, 1);
}
