/*
 * A modal dialog lists the SANE devices by vendor, model and device name and lets the user take
 * one. OK, Enter or a double-click records the current row's whole device name and closes with OK;
 * cancel closes with no choice. scannerChooseDialog wraps it as a ScannerChooser that builds a new
 * dialog for each call and gives "" unless it ended with OK. Row 0 of the grid holds the headings,
 * so device i sits on row i+1.
 */
#include "client/customers/scanner_chooser.h"

#include "ui/actions.h"
#include "ui/grid.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

TScannerChooseForm::TScannerChooseForm(const std::vector<ScannerDevice>& devices,
                                       QWidget* owner)
    : ui::Form(owner), deviceList(devices) {
    setWindowTitle(QStringLiteral("選擇掃瞄機"));
    resize(560, 260);
    grid = new ui::StringGrid(this);
    grid->setObjectName("grid");
    grid->setColCount(3);
    grid->setRowTexts(0, {QStringLiteral("廠商"), QStringLiteral("型號"),
                          QStringLiteral("裝置名稱")});
    grid->setColWidth(0, 120);
    grid->setColWidth(1, 220);
    grid->setColWidth(2, 180);
    grid->setSelectMode(ui::StringGrid::SelectMode::Row);
    for (const ScannerDevice& device : deviceList) {
        grid->addRow({QString::fromStdString(device.vendor),
                      QString::fromStdString(device.model),
                      QString::fromStdString(device.name)});
    }
    // The first device is selected from the start, so OK or Enter takes it at once; with no
    // devices nothing is selected and OK does nothing.
    if (!deviceList.empty()) grid->setRow(1);
    okButton = new ui::Button(QStringLiteral("確定"), this);
    okButton->setObjectName("okButton");
    okButton->onClick = [this] { okButtonClick(); };
    cancelButton = new ui::Button(QStringLiteral("取消"), this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->onClick = [this] { setModalResult(ui::mrCancel); };
    connect(grid, &QAbstractItemView::doubleClicked, this, [this] { okButtonClick(); });
    // Enter takes the row, as in every list that picks one.
    grid->onKeyDown = [this](QKeyEvent& event) {
        // Only Return and Enter are taken here; every other key is left to the grid.
        if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
        okButtonClick();
        return true;
    };

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid);
    layout->addLayout(buttons);
}

void TScannerChooseForm::okButtonClick() {
    int row = grid->row();
    // The heading row or no selection: OK is ignored and the dialog stays open.
    if (row < 1 || row > int(deviceList.size())) return;
    // The whole SANE device name, the one Scanner::hasDevice and selectSource look for.
    choice = deviceList[size_t(row) - 1].name;
    setModalResult(ui::mrOk);
}

ScannerChooser scannerChooseDialog(QWidget* owner) {
    return [owner](const std::vector<ScannerDevice>& devices) {
        TScannerChooseForm form(devices, owner);
        // Any end other than OK gives "", which Scanner::getSource treats as a cancel.
        return form.showModal() == ui::mrOk ? form.chosen() : std::string();
    };
}
