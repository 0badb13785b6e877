#include "bench/harness.h"

std::unique_ptr<Store> makeKestoStore() { return nullptr; }
