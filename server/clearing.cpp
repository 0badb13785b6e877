#include "server/clearing.h"

#include "records/appdb.h"
#include "records/server_tables.h"
#include "server/bulk_change.h"
#include "server/handlers/handlers.h"

namespace {

// The clearing is meant for databases that hold the two base currencies.
bool baseCurrenciesStored() { return isStoredWithId<Foreign>("0") && isStoredWithId<Foreign>("01"); }

// The work under the lock, in the scoped exclusive transaction that requests use: it
// rolls back and releases the lock at its end unless committed.
ClearingResult clearUnderLock(const std::function<bool()>& makeArchive) {
    ScopedTransaction transaction;
    if (!baseCurrenciesStored()) {
        return ClearingResult::currenciesMissing;
    }
    if (!makeArchive || !makeArchive()) {
        return ClearingResult::archiveFailed;
    }
    appDatabase.lock();   // nothing to do unless the archive ended the transaction
    if (!baseCurrenciesStored()) {
        return ClearingResult::currenciesMissing;
    }
    removeRecords<Exchange>();
    removeRecords<FSold>();
    removeRecords<FSoldItem>();
    removeRecords<ForeignAdj>();
    updateEveryRecord<BranchExInfo>([](BranchExInfo& stock) {
        stock.balance = 0;
        stock.cost = 0;
    });
    transaction.commit();
    return ClearingResult::cleared;
}

}  // namespace

ClearingResult clearTradingData(const ClearingDialogs& dialogs) {
    if (!dialogs.ask(clearingQuestion)) {
        return ClearingResult::declined;
    }
    ClearingResult result = clearUnderLock(dialogs.makeArchive);
    if (result == ClearingResult::archiveFailed) {
        dialogs.show(clearingArchiveFailed);
    } else if (result == ClearingResult::cleared) {
        dialogs.show(clearingDone);
    }
    return result;
}
