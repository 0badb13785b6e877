// KestoClient as a started program, with a teller at its keyboard: driven_client, the
// program's own main() and libraries with the driver of tests/client/driven beside them,
// which works the windows as a person would along the road it is given and says what it
// sees on the standard output ("driven: ..." lines). It starts in the current folder
// (a ClientFolder), with its sanitizer reports going to a folder of their own. At the end
// it is ended the way its user ends it, and an exit with another status than 0 or any
// report fails the test.
#pragma once

#include "server/support/server_support.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace testing_desk {

struct ClientRoad {
    std::string road{};        // "", "login" or "scan": see tests/client/driven/client_driver.cpp
    std::string id{};
    std::string password{};
};

class ClientProcess {
  public:
    explicit ClientProcess(const ClientRoad& road = {});
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return child; }
    // True while the program runs.
    bool running();
    // What the driver said so far.
    std::string output() const;
    // Waits at most `limit` for a line of the driver's that starts with `start`; the line
    // without the "driven: " in front. None once the driver stopped its road unfinished
    // (its "stopped: ..." line) or the program ended.
    std::optional<std::string> waitForLine(const std::string& start,
                                           std::chrono::seconds limit = std::chrono::seconds(120));
    // Ends the program the way its user does (the login dialog's Esc, or the main window's
    // close button once every dialog over it is closed), waits at most `limit` (then it is
    // killed) and checks how it ended (server_test::SanitizerLogs::checkEnd); its status,
    // -1 when it did not end or had ended already.
    int end(std::chrono::seconds limit = std::chrono::seconds(120));

  private:
    // Made when the program is to end: the driver looks for it.
    std::string endFile() const { return folder.path() + "/end"; }

    server_test::TempFolder folder;
    server_test::SanitizerLogs sanitizerLogs;
    pid_t child = -1;
    int status = -1;
    bool ended = false;
};

}  // namespace testing_desk
