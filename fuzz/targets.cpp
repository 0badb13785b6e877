#include "fuzz/targets.h"

const FuzzTarget fuzzTargets[] = {
    {"framing", fuzzFraming},
    {"wire", fuzzWireReaders},
};
const size_t fuzzTargetCount = sizeof fuzzTargets / sizeof fuzzTargets[0];
