/*
 * Client-side test scaffolding. A global gtest environment registers the client's tables for the
 * whole run. ClientFolder moves the process and the app database into a temporary folder for one
 * test. RecordingRateBoard and RecordingWindows stand in for the real windows and only note what
 * was asked of them. The remaining helpers build server replies in wire form and type text into
 * controls.
 */
#include "desk_fixture.h"

#include "engine/os.h"
#include "records/appdb.h"
#include "records/protocol.h"
#include "records/registration.h"
#include "records/wire.h"
#include "ui/controls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_desk {

namespace {

// The client's tables, registered once for the whole test program as KestoClient does.
class ClientTables : public ::testing::Environment {
  public:
    // Holding the registration in a member keeps it alive until TearDown() resets it.
    void SetUp() override { tables = registerTables(KestoProgram::client); }
    void TearDown() override { tables.reset(); }

  private:
    std::unique_ptr<TableRegistration> tables;
};

// Registered at static initialisation, so the environment exists before the tests run; gtest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const clientTables =
    ::testing::AddGlobalTestEnvironment(new ClientTables);

}  // namespace

// Lets a forked child release the registration itself instead of waiting for the environment's
// teardown.
void releaseClientTablesInChild() { clientTables->TearDown(); }

// mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's path. The current
// directory and the database's start directory are saved so the destructor can put them back.
ClientFolder::ClientFolder() : previous(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "kesto_desk_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    std::filesystem::current_path(dir);
    previousStart = appDatabase.startDirectory();
    appDatabase.setStartDirectory(dir.string());
}

// Both directories are restored first, so the folder is no longer in use when its monitor segments
// and files are removed; remove_all errors are ignored.
ClientFolder::~ClientFolder() {
    appDatabase.setStartDirectory(previousStart);
    std::filesystem::current_path(previous);
    dbRemoveMonitorSegments(dir.string());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void ClientFolder::write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string ClientFolder::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

RecordingRateBoard::RecordingRateBoard() : board(new QWidget) {}

RecordingRateBoard::~RecordingRateBoard() { delete board; }

void RecordingRateBoard::enterDisplayMode(ServerConnection* c) {
    connection = c;
    displayModes++;
}

void RecordingRateBoard::restartTicks(int intervalMs) { tickIntervals.push_back(intervalMs); }

RecordingWindows::RecordingWindows() : previous(&deskWindows()) { setDeskWindows(this); }

// If the previous value was this object itself, nullptr is installed instead of a pointer that is
// about to dangle.
RecordingWindows::~RecordingWindows() { setDeskWindows(previous == this ? nullptr : previous); }

void RecordingWindows::exchangeDesk(QWidget*, ServerConnection*, const ui::ComboBox& branches) {
    opened.push_back("exchangeDesk");
    comboIndex = branches.itemIndex();
}

void RecordingWindows::exchangeList(QWidget*, ServerConnection*, const ui::ComboBox& branches) {
    opened.push_back("exchangeList");
    comboIndex = branches.itemIndex();
}

void RecordingWindows::branchList(QWidget*, ServerConnection*) {
    opened.push_back("branchList");
    if (whileOpen) whileOpen();
}

void RecordingWindows::branchReport(QWidget*, ServerConnection*, const ui::ComboBox& branches) {
    opened.push_back("branchReport");
    comboIndex = branches.itemIndex();
}

bool RecordingWindows::messageList(QWidget*, ServerConnection*,
                                   const std::function<void(MessageList*)>& opening) {
    // A local MessageList counts loadEmpMsgList() calls into listLoads; it lives only for this
    // call, so opening and whileOpen must not keep it.
    struct List : MessageList {
        int& loads;
        explicit List(int& loads) : loads(loads) {}
        void loadEmpMsgList() override { loads++; }
    } list(listLoads);
    opened.push_back("messageList");
    opening(&list);
    if (whileOpen) whileOpen();
    return true;
}

int RecordingWindows::screenSettings(QWidget*, ScreenSettingTexts& texts) {
    opened.push_back("screenSettings");
    settingsShown = texts;
    return settingsAnswer ? settingsAnswer(texts) : 2;
}

std::unique_ptr<RateBoard> RecordingWindows::createRateBoard(QWidget*) {
    // Each board is kept in boards as a raw pointer, while the caller owns it.
    if (!boardsAvailable) return nullptr;
    auto board = std::make_unique<RecordingRateBoard>();
    boards.push_back(board.get());
    return board;
}

void typeText(QWidget& control, const QString& text) {
    for (QChar c : text) {
        // Each character is sent as its own key press carrying the character as text, so controls
        // see typing; no release is sent.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&control, &press);
    }
}

Employee employeeRecord(const char* id, const char* name, int4 permission, oid_t branch) {
    Employee e;
    e.id = id;
    e.name = name;
    e.password = "SECRET";
    e.permission = permission;
    e.branch = dbReference<Branch>(branch);
    e.version = 3;
    return e;
}

// The reply holds the oid and the employee, then the company string only when one is given.
std::string loginReply(int4 oid, const Employee& employee, const char* company) {
    BufferWireWriter reply;
    reply.int32(oid);
    writeEmployee(employee, reply);
    if (company != nullptr) reply.str(company);
    return reply.out;
}

std::string employeeReply(const Employee& employee) {
    BufferWireWriter reply;
    reply.int32(replyOk);
    writeEmployee(employee, reply);
    return reply.out;
}

std::string branchListReply(const std::vector<BranchEntry>& branches) {
    BufferWireWriter reply;
    // A count comes first, then oid, id and name for each branch; an empty list is just a count of
    // 0.
    reply.int32((int4)branches.size());
    for (const BranchEntry& b : branches) {
        reply.int32(b.oid);
        reply.str(b.id);
        reply.str(b.name);
    }
    return reply.out;
}

}  // namespace testing_desk
