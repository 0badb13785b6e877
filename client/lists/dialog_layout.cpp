/*
 * Free helpers for dialogs laid out at fixed coordinates: captions and edits of dialogFieldHeight
 * at given places, a button panel across the top, and printing a dialog with that panel hidden.
 */
#include "client/lists/dialog_layout.h"

#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "ui/controls.h"

#include <QBoxLayout>
#include <QLabel>

QLabel* placeLabel(QWidget* parent, const QString& text, int left, int top, int width) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(left, top, width, dialogFieldHeight);
    return label;
}

ui::Edit* placeEdit(QWidget* parent, const char* name, int left, int top, int width, bool readOnly) {
    auto* edit = new ui::Edit(parent);
    edit->setObjectName(name);
    edit->setGeometry(left, top, width, dialogFieldHeight);
    if (readOnly) {
        edit->setReadOnly(true);
        edit->setFocusPolicy(Qt::ClickFocus);
    }
    return edit;
}

// Each button is moved onto the panel and given at least 100 by 34; the trailing stretch keeps
// them packed to the left however wide the panel is.
ui::Panel* buttonPanel(QWidget* dialog, int width, std::initializer_list<ui::Button*> buttons) {
    auto* panel = new ui::Panel(dialog);
    panel->setObjectName("actionPanel");
    panel->setGeometry(0, 0, width, 44);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(8, 4, 8, 4);
    for (ui::Button* button : buttons) {
        button->setParent(panel);
        button->setMinimumSize(100, 34);
        row->addWidget(button);
    }
    row->addStretch();
    return panel;
}

// The panel is hidden only for the print call and shown again afterwards, so it is left off the
// paper.
void printDialog(QWidget* dialog, ui::Panel* buttons) {
    buttons->hide();
    desk::printControlsReport(dialog, {companyName, reportPrinterIndex}, dialog, 30, 50, true);
    buttons->show();
}
