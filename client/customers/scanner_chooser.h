// The list from which the user picks the document scanner: vendor, model and SANE device
// name of each device, so that two devices of one model are told apart by their names.
#pragma once

#include "client/customers/scanner.h"
#include "ui/form.h"

namespace ui {
class Button;
class StringGrid;
}  // namespace ui

class TScannerChooseForm : public ui::Form {
    Q_OBJECT
  public:
    TScannerChooseForm(const std::vector<ScannerDevice>& devices, QWidget* owner = nullptr);

    // The device name of the chosen row after OK; "" otherwise.
    std::string chosen() const { return choice; }

    ui::StringGrid* grid;
    ui::Button* okButton;
    ui::Button* cancelButton;

  private:
    void okButtonClick();
    std::vector<ScannerDevice> deviceList;
    std::string choice;
};

// A chooser that shows TScannerChooseForm modally over `owner`.
ScannerChooser scannerChooseDialog(QWidget* owner);
