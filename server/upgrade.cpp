/*
 * Carries a database's data forward level by level. upgradeDatabase reads the level from the first
 * AboutConfig row, and for each entry of upgradeSteps above it writes the new level into the row,
 * then does that step's work, collecting the steps run and step 7's outcome into UpgradeResult.
 * storeCompanyName writes the company name into the same row, creating the row at the newest level
 * when it is absent. Both take appDatabase's lock and leave committing to the caller.
 */
#include "server/upgrade.h"

#include "records/appdb.h"
#include "records/arena.h"
#include "records/receipt_layout.h"
#include "records/server_tables.h"
#include "server/bulk_change.h"
#include "server/handlers/handlers.h"
#include "server/log.h"

namespace {

// Ascending, so each step sees the data as the earlier ones left it; a database at level 4 runs
// only 7 and 10.
constexpr int upgradeSteps[] = {2, 3, 4, 7, newestDataLevel};

constexpr const char* defaultLayoutName = "\xCE\xD6\xE1\xB0";   // 沃岚, GBK
// Rights bits 0 to 9: every right that has a meaning.
constexpr int4 everyRight = 1023;
// Old databases hold trading records that name object 8279 as their currency although
// no such currency exists.
constexpr int4 strayCurrency = 8279;
constexpr const char* strayAdjustments = "foreign=8279";
constexpr const char* strayExchanges = "from=8279 or to=8279";

void addDefaultReceiptLayout() {
    tivraBuffer texts;   // holds the record's texts until it is stored
    FPosSetup layout;
    toFPosSetup(defaultReceiptLayout(), layout, texts);
    layout.name = defaultLayoutName;
    storeWithOid(layout);
}

void useDealerRateOfSellRate() {
    updateEveryRecord<BranchExInfo>([](BranchExInfo& rates) { rates.sold = rates.sell; });
}

// Returns false when the trading of the stray currency was kept.
bool grantEveryRightAndDropStrayTrading() {
    // Runs before the currency check, so every employee gets all rights even when the stray
    // trading is kept.
    updateEveryRecord<Employee>([](Employee& employee) { employee.permission = everyRight; });
    if (isRecordOf<Foreign>(strayCurrency)) {
        serverLog("资料升级: 物件 8279 是现有的外币, 它的找换和调整记录没有删除.");
        return false;
    }
    removeRecords<ForeignAdj>(strayAdjustments);
    removeRecords<Exchange>(strayExchanges);
    return true;
}

}  // namespace

UpgradeResult upgradeDatabase() {
    UpgradeResult result;
    appDatabase.lock();
    dbCursor<AboutConfig> config(dbCursorForUpdate);
    if (config.select() == 0) {
        return result;
    }
    // Steps at or below the stored level are skipped, so a database already at newestDataLevel
    // runs none and stepsRun stays empty.
    for (int step : upgradeSteps) {
        if (config->version >= step) {
            continue;
        }
        // The level is written before the step's work, and the caller commits both together, so a
        // rollback undoes both and the step stays due.
        config->version = (int2)step;
        config.update();
        result.stepsRun.push_back(step);
        switch (step) {
        case 3:
            addDefaultReceiptLayout();
            break;
        case 4:
            useDealerRateOfSellRate();
            break;
        case 7:
            result.currency8279TradingKept = !grantEveryRightAndDropStrayTrading();
            break;
        default:
            break;
        }
    }
    return result;
}

void storeCompanyName(const std::string& gbkName) {
    appDatabase.lock();
    dbCursor<AboutConfig> config(dbCursorForUpdate);
    if (config.select() == 0) {
        AboutConfig about;
        about.regName = gbkName.c_str();
        about.version = (int2)newestDataLevel;
        appDatabase.insert(about);
        return;
    }
    config->regName = gbkName.c_str();
    config.update();
}
