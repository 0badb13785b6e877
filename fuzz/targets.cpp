/*
 * Pairs each target's corpus folder name with its entry; the count is derived from the array's
 * size.
 */
#include "fuzz/targets.h"

const FuzzTarget fuzzTargets[] = {
    {"framing", fuzzFraming},
    {"wire", fuzzWireReaders},
    {"query", fuzzQuery},
    {"open", fuzzDatabaseOpen},
    {"check", fuzzCheck},
    {"backup", fuzzBackupArchive},
    {"request", fuzzRequest},
};
const size_t fuzzTargetCount = sizeof fuzzTargets / sizeof fuzzTargets[0];
