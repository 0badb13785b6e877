// What the client window tests share: a fresh start directory, windows that record which
// of them were opened, and the replies of the session requests.
#pragma once

#include "client/app/desk_windows.h"
#include "records/tables.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_desk {

// Lets go of the client's tables that the test program registered for all its tests, so
// that a forked child can register KestoServer's (the child must end with _exit).
void releaseClientTablesInChild();

// Runs the test in a new, empty current directory, which is also the client's start
// directory (as the main window makes it).
class ClientFolder {
  public:
    ClientFolder();
    ~ClientFolder();
    ClientFolder(const ClientFolder&) = delete;
    ClientFolder& operator=(const ClientFolder&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path file(const std::string& name) const { return dir / name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

  private:
    std::filesystem::path previous;
    std::string previousStart;
    std::filesystem::path dir;
};

// A rate board that records what the main window asks of it.
class RecordingRateBoard : public RateBoard {
  public:
    RecordingRateBoard();
    ~RecordingRateBoard() override;
    QWidget* window() override { return board; }
    void enterDisplayMode(ServerConnection* connection) override;
    void setBackground(const QImage& picture) override { background = picture; }
    void restartTicks(int intervalMs) override;

    QWidget* board;
    ServerConnection* connection = nullptr;
    QImage background;
    int displayModes = 0;
    std::vector<int> tickIntervals;
};

// Windows that record their openings instead of showing anything.
class RecordingWindows : public DeskWindows {
  public:
    RecordingWindows();
    ~RecordingWindows() override;

    void exchangeDesk(QWidget*, ServerConnection*, const ui::ComboBox&) override;
    void exchangeList(QWidget*, ServerConnection*, const ui::ComboBox&) override;
    void receiptSetup(QWidget*, ServerConnection*) override { opened.push_back("receiptSetup"); }
    void foreignList(QWidget*, ServerConnection*, const ui::ComboBox&) override {
        opened.push_back("foreignList");
    }
    void foreignAdjList(QWidget*, ServerConnection*, const ui::ComboBox&) override {
        opened.push_back("foreignAdjList");
    }
    void branchList(QWidget*, ServerConnection*) override;
    void branchReport(QWidget*, ServerConnection*, const ui::ComboBox&) override;
    void employeeList(QWidget*, ServerConnection*) override { opened.push_back("employeeList"); }
    void customerList(QWidget*, ServerConnection*) override { opened.push_back("customerList"); }
    std::optional<std::string> passwordChange(QWidget*, ServerConnection*) override {
        opened.push_back("passwordChange");
        return changedPassword;
    }
    bool messageList(QWidget*, ServerConnection*, const std::function<void(MessageList*)>& opened) override;
    int screenSettings(QWidget*, ScreenSettingTexts& texts) override;
    std::unique_ptr<RateBoard> createRateBoard(QWidget*) override;

    std::vector<std::string> opened;
    // The branch combo's selected index when a window that takes it opened.
    int comboIndex = -2;
    // How often the open message list was told to load its rows again.
    int listLoads = 0;
    // Runs while the branch list or the message list is "open".
    std::function<void()> whileOpen;
    // The settings dialog's answer: the texts it was given, and what it returns.
    std::optional<ScreenSettingTexts> settingsShown;
    std::function<int(ScreenSettingTexts&)> settingsAnswer;
    // What the password change returns.
    std::optional<std::string> changedPassword;
    // Rate boards made so far (owned by the main window).
    std::vector<RecordingRateBoard*> boards;
    bool boardsAvailable = true;

  private:
    DeskWindows* previous;
};

// Types text into a control key by key, as a user would.
void typeText(QWidget& control, const QString& text);

// An employee as the server would send it.
Employee employeeRecord(const char* id, const char* name, int4 permission, oid_t branch = 0);
// The login reply: the oid, the Employee record and, when given, the company name.
std::string loginReply(int4 oid, const Employee& employee, const char* company = nullptr);
// The get reply: replyOk and the Employee record.
std::string employeeReply(const Employee& employee);
struct BranchEntry {
    int4 oid;
    const char* id;
    const char* name;
};
// The "Branch" list reply.
std::string branchListReply(const std::vector<BranchEntry>& branches);

}  // namespace testing_desk
