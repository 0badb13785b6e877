// What the main window and the login dialog keep for every other window of the client:
// where the program's own files lie, who is logged in, the company, the branches in the
// order of the branch combos, and the chosen printers. A window reaches the server
// through the ServerConnection that its opener hands it (the main window's
// TMainForm::connection), never through one of its own.
#pragma once

#include "client/session/server_connection.h"
#include "records/tables.h"

#include <QString>

#include <stdexcept>
#include <vector>

// The folder the program's own files lie under (help pages under "client_help", the
// updater, the spreadsheet template): the current directory when the main window was
// made, kept as the local database's start directory.
QString startDirectory();

// What one run of the program gathers as it logs in and as its settings are chosen, in one
// object, so that a new run (and every test) starts from a fresh one with one assignment.
struct ClientGlobals {
    // The logged-in employee as the server sent it at login; its oid is the one the login
    // reply gave. Kept unchanged by a reconnect.
    Owned<Employee> currentEmployee;
    QString currentEmployeeName;
    // The company name of the login reply ("" when the server sent none): shown in the
    // main window and printed as the first title line of every printout.
    QString companyName;
    // host:port of the server, kept for the reconnect.
    std::string serverAddress;
    // Item i of every branch combo is the branch branchOids[i].
    std::vector<int4> branchOids;
    // Printers chosen in the server settings dialog: indexes into the system's printer
    // list, -1 when none is chosen; 0 at program start.
    int4 receiptPrinterIndex = 0;
    int4 reportPrinterIndex = 0;
};
extern ClientGlobals clientGlobals;
// Back to what a program run starts with.
void resetClientGlobals();

// The names every window uses for the parts of clientGlobals.
inline Owned<Employee>& currentEmployee = clientGlobals.currentEmployee;
inline QString& currentEmployeeName = clientGlobals.currentEmployeeName;
inline QString& companyName = clientGlobals.companyName;
inline std::string& serverAddress = clientGlobals.serverAddress;
inline std::vector<int4>& branchOids = clientGlobals.branchOids;
inline int4& receiptPrinterIndex = clientGlobals.receiptPrinterIndex;
inline int4& reportPrinterIndex = clientGlobals.reportPrinterIndex;

// Thrown when a branch combo shows no branch (its index is -1 or beyond the list).
class NoBranchSelected : public std::runtime_error {
  public:
    NoBranchSelected() : std::runtime_error("没有选择分行.") {}
};

// The oid of the branch at a branch combo's index. Every use of a combo's index goes
// through here, so that an empty selection (-1) never indexes the list.
int4 branchOidAt(int comboIndex);
