// SANE's own test backend, alone: two devices (test:0, test:1) that scan a 78 by 98
// colour pattern at 25 dpi unless `extra` says otherwise. SANE reads SANE_CONFIG_DIR once
// in a process, so every test of the program shares one configuration folder and each
// rewrites its test.conf, which the backend reads again at each load.
#pragma once

#include "client/customers/scanner.h"

#include <string>

namespace testing_desk {

class SaneTestBackend {
  public:
    explicit SaneTestBackend(const std::string& extra = "", bool onlyTwentyFiveDpi = true);
};

// A scanner layer for which SANE does not start: the test backend always starts.
class UnloadableScanner : public Scanner {
  public:
    bool loadModule() override { return false; }
};

}  // namespace testing_desk
