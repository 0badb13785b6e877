// Saving, printing and cancelling an exchange at the desk.
#include "client/desk/exchange_form.h"

#include "client/desk/desk_windows.h"

void TExchangeForm::saveActionExecute(bool) {
    if (isViewMode()) return;
    showNotAvailable(this);
}

void TExchangeForm::saveNoPrintButtonClick() { saveActionExecute(false); }

void TExchangeForm::saveRecordActionExecute() {
    // Its button is hidden, so F8 does nothing.
    if (saveRecordButton->isVisible()) saveNoPrintButtonClick();
}

void TExchangeForm::printButtonClick() { showNotAvailable(this); }

bool TExchangeForm::cancelIdKeyPress(QKeyEvent&) { return false; }

void TExchangeForm::customerButtonClick() { showNotAvailable(this); }
