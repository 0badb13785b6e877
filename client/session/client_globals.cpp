#include "client/session/client_globals.h"

#include "records/appdb.h"

QString startDirectory() { return QString::fromStdString(appDatabase.startDirectory()); }

Owned<Employee> currentEmployee;
QString currentEmployeeName;
QString companyName;
std::string serverAddress;
std::vector<int4> branchOids;

int4 receiptPrinterIndex = 0;
int4 reportPrinterIndex = 0;

int4 branchOidAt(int comboIndex) {
    if (comboIndex < 0 || (size_t)comboIndex >= branchOids.size()) throw NoBranchSelected();
    return branchOids[(size_t)comboIndex];
}
