// A counter PC for the main window tests: a fresh start directory whose clientLogin.cfg
// points at a fake server, a test platform, recording windows, and the main window.
#pragma once

#include "client/app/main_form.h"
#include "desk_fixture.h"
#include "desk_platform.h"
#include "fake_server.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_desk {

// The message poll of `employee`, as it travels.
std::string pollBytes(int4 employee);

// Clears what one program run gathers (clientGlobals: branches, company, the logged-in
// employee, printers).
void startProgramRun();

class Desk {
  public:
    static constexpr int4 employeeOid = 41;

    Desk();
    ~Desk();

    // The server's answers to a successful login of `employee` with `branches`.
    void serveLogin(const Employee& employee, const std::vector<BranchEntry>& branches,
                    const char* company = "KESTO LTD");
    // Runs the start-up: `attempts` times the identifier and password are typed and F4
    // pressed; with `escape`, the dialog is then shown once more and given up.
    void startUp(int attempts = 1, bool escape = false, const char* id = "teller",
                 const char* password = "pw1");
    // serveLogin and startUp; the poll timer is then stopped, so that only the test ticks.
    void logIn(const Employee& employee, const std::vector<BranchEntry>& branches);

    ClientFolder folder;
    DeskPlatform platform;
    RecordingWindows windows;
    FakeServer server;
    std::unique_ptr<TMainForm> form;
};

}  // namespace testing_desk
