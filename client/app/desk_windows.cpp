/*
 * Gives each DeskWindows function its plain form: each forwards to the open function of its
 * window, or builds the receipt setup dialog on the stack and shows it. The exchange desk and
 * exchange list are handed this object itself, so the customer picker and dialog they open come
 * through its CustomerWindows overrides and follow any replacement a test put in force. One
 * program-wide instance and a replaceable pointer sit in the anonymous namespace; deskWindows
 * reads the pointer on every call, so a replacement takes effect at once.
 */
#include "client/app/desk_windows.h"

#include "client/branches/branch_forms.h"
#include "client/currencies/foreign_adj_list.h"
#include "client/currencies/foreign_list.h"
#include "client/customers/customer_list.h"
#include "client/desk/exchange_form.h"
#include "client/desk/exchange_list.h"
#include "client/rateboard/screen_form.h"
#include "client/rateboard/screen_setting_form.h"
#include "client/receipt/fpossetup_form.h"
#include "client/reports/branch_report_form.h"
#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "client/staff/employee_forms.h"
#include "client/staff/empmsg_forms.h"
#include "client/staff/password_form.h"

#include "ui/dialogs.h"
#include "ui/form.h"

namespace {

// Used whenever no replacement is in force; being a static object, it exists for the whole
// program.
DeskWindows ownWindows;
// Not owned: whatever setDeskWindows put here must outlive its time in force.
DeskWindows* current = nullptr;

// The local database's operations work on the program's database, which the main window
// claimed and opened; this handle claims nothing and closes nothing.
LocalDatabase programLocalDatabase;

}  // namespace

DeskWindows::~DeskWindows() = default;

void DeskWindows::exchangeDesk(QWidget* owner, ServerConnection* connection,
                               const ui::ComboBox& branches) {
    openExchangeDesk(owner, connection, branches, *this);
}

void DeskWindows::exchangeList(QWidget* owner, ServerConnection* connection,
                               const ui::ComboBox& branches) {
    openExchangeList(owner, connection, branches, *this);
}

void DeskWindows::receiptSetup(QWidget* owner, ServerConnection* connection) {
    // The setup dialog gets the connection, the receipt printer index global and the start
    // directory; being a local, it is destroyed as soon as showModal returns.
    TFPosSetupForm form(FPosSetupContext{connection, receiptPrinterIndex, startDirectory()}, owner);
    form.showModal();
}

void DeskWindows::foreignList(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches) {
    openForeignList(owner, connection, branches);
}

void DeskWindows::foreignAdjList(QWidget* owner, ServerConnection* connection,
                                 const ui::ComboBox& branches) {
    openForeignAdjList(owner, connection, branches);
}

void DeskWindows::branchList(QWidget* owner, ServerConnection* connection) {
    openBranchList(owner, connection);
}

void DeskWindows::branchReport(QWidget* owner, ServerConnection* connection,
                               const ui::ComboBox& branches) {
    openBranchReport(owner, connection, branches);
}

void DeskWindows::employeeList(QWidget* owner, ServerConnection* connection) {
    openEmployeeList(owner, connection);
}

void DeskWindows::customerList(QWidget* owner, ServerConnection* connection) {
    openCustomerList(owner, connection);
}

int32_t DeskWindows::findCustomer(QWidget* owner, ServerConnection* connection,
                                  const QString& number) {
    return pickCustomer(owner, connection, number);
}

int32_t DeskWindows::insertCustomer(QWidget* owner, ServerConnection* connection) {
    return addCustomer(owner, connection);
}

void DeskWindows::showCustomer(QWidget* owner, ServerConnection* connection, int32_t customerOid) {
    editCustomer(owner, connection, customerOid);
}

std::optional<std::string> DeskWindows::passwordChange(QWidget* owner,
                                                       ServerConnection* connection) {
    // Dereferences both `connection` and currentEmployee, so this is only for after a login has
    // set them.
    return changePassword(owner, *connection, currentEmployee->oid);
}

bool DeskWindows::messageList(QWidget* owner, ServerConnection* connection,
                              const std::function<void(MessageList*)>& opened) {
    openMessageList(owner, connection, opened);
    // Always true here, as openMessageList gives no result; only a replacement can answer false.
    return true;
}

int DeskWindows::screenSettings(QWidget* owner, ScreenSettingTexts& texts) {
    return openScreenSettings(owner, programLocalDatabase, texts);
}

std::unique_ptr<RateBoard> DeskWindows::createRateBoard(QWidget*) {
    // A window of its own rather than one kept above the main window: where the board
    // shares the teller's screen, the main window must be able to come in front of it.
    // The main window owns it through the pointer it keeps.
    return std::make_unique<TScreenForm>(nullptr, programLocalDatabase);
}

// Example: after setDeskWindows(&fake) this returns fake; after setDeskWindows(nullptr) it returns
// ownWindows again.
DeskWindows& deskWindows() { return current != nullptr ? *current : ownWindows; }

void setDeskWindows(DeskWindows* replacement) { current = replacement; }
