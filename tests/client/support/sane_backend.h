// SANE's own test backend, alone: test:0 and test:1 (or `devices` of them; none at all
// when 0), which scan a 78 by 98 colour pattern at 25 dpi unless `extra` says otherwise.
// SANE reads SANE_CONFIG_DIR once in a process, so every test of the program shares one
// configuration folder, and each backend rewrites its files there and ends SANE (which
// the program otherwise keeps started), so that the next scan starts it on them.
//
// This program also stands in front of SANE's own entry points that start and end SANE
// and a scan (its own definitions come first to the linker, and pass each call on), so
// that tests can see what reached SANE, and from which thread; and the backend's
// asynchronous cancel of its own reader thread, which can deadlock it, is held back (see
// sane_backend.cpp).
#pragma once

#include "client/customers/scanner.h"

#include <string>
#include <thread>
#include <vector>

namespace testing_desk {

class SaneTestBackend {
  public:
    explicit SaneTestBackend(const std::string& extra = "", bool onlyTwentyFiveDpi = true,
                             int devices = 2);
};

// A scanner layer for which SANE does not start: the test backend always starts.
class UnloadableScanner : public Scanner {
  public:
    bool loadModule() override { return false; }
};

// The calls that reached SANE since the last clearSaneCalls().
struct SaneCalls {
    int inits = 0;
    int exits = 0;
    int opens = 0;
    int closes = 0;
    std::vector<std::thread::id> starts;    // each sane_start's thread
    std::vector<std::thread::id> reads;     // each sane_read's thread
    std::vector<std::thread::id> cancels;   // each sane_cancel's thread
};
SaneCalls saneCalls();
void clearSaneCalls();

// While one lives, every sane_cancel waits before it reaches SANE: a backend stuck in its
// own cancel.
class HeldCancels {
  public:
    HeldCancels();
    ~HeldCancels();
    HeldCancels(const HeldCancels&) = delete;
    HeldCancels& operator=(const HeldCancels&) = delete;
};

}  // namespace testing_desk
