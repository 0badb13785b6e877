// The libFuzzer entry of one target; KESTO_FUZZ_ENTRY names the target's function.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return KESTO_FUZZ_ENTRY(data, size);
}
