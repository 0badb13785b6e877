/*
 * Keeps the single ClientGlobals object and the lookups built on it.
 */
#include "client/session/client_globals.h"

#include "records/appdb.h"

QString startDirectory() { return QString::fromStdString(appDatabase.startDirectory()); }

ClientGlobals clientGlobals;

void resetClientGlobals() { clientGlobals = ClientGlobals(); }

int4 branchOidAt(int comboIndex) {
    // A negative or past-the-end index throws.
    if (comboIndex < 0 || (size_t)comboIndex >= branchOids.size()) throw NoBranchSelected();
    return branchOids[(size_t)comboIndex];
}
