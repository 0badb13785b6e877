/*
 * Test helpers for the server window tests. ServerPlatform records each message, question, file
 * dialog and opened document instead of showing it, and answers from queues the test fills.
 * WindowFolder moves the process into a temporary folder and moves it back afterwards. TimeZone
 * sets TZ for its lifetime and then restores it. waitForWindow polls a condition while letting Qt
 * process pending events.
 */
#include "window_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace window_test {

ServerPlatform::ServerPlatform() : installed(*this) {}

ServerPlatform::~ServerPlatform() = default;

void ServerPlatform::message(const QString& text, QWidget*) { messages.append(text); }

// With no answers queued, every question is answered yes.
bool ServerPlatform::question(const QString& text, QWidget*) {
    questions.append(text);
    if (answers.empty()) return true;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

// Each call records the dialog's start folder and returns the next queued file. With none queued
// it returns an empty string, like a cancelled dialog.
QString ServerPlatform::openFileName(QWidget*, const QString&, const QString& dir, const QString&) {
    dialogDirs.append(dir);
    if (files.empty()) return QString();
    QString chosen = files.front();
    files.pop_front();
    return chosen;
}

// Shares the open dialog's queue, so both kinds of dialog draw from the same files.
QString ServerPlatform::saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                                     const QString& filter, Overwrite) {
    return openFileName(owner, caption, dir, filter);
}

bool ServerPlatform::openDocument(const QString& path) {
    documents.append(path);
    return true;
}

void ServerPlatform::setClock(const QString& local) {
    clock = QDateTime::fromString(local, "yyyy-MM-dd HH:mm:ss");
}

WindowFolder::WindowFolder() {
    registerServerTables();
    char* cwd = getcwd(nullptr, 0);
    previous = cwd != nullptr ? cwd : "/";
    std::free(cwd);
    if (chdir(temp.path().c_str()) != 0) throw std::runtime_error("cannot enter " + temp.path());
    appDatabase.setStartDirectory("");
}

WindowFolder::~WindowFolder() {
    appDatabase.close();
    appDatabase.setStartDirectory("");
    if (chdir(previous.c_str()) != 0) std::abort();
}

void prepareDatabase(const std::string& folder, const ServerSettings& settings) {
    TestDatabase db(false, folder);
    db.transaction([&] { createServerDefaults(settings); });
}

// Polls up to 2000 times, 5 ms apart, so about ten seconds. It processes Qt events before each
// pause and once more before the last check.
bool waitForWindow(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); i++) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return condition();
}

// Remembers whether TZ was set, so the destructor can unset it rather than set it empty. tzset
// makes the C time functions use the change.
TimeZone::TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadPrevious = old != nullptr;
    previous = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    tzset();
}

TimeZone::~TimeZone() {
    if (hadPrevious) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
    tzset();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

BackupRecord storedBackupRecord() {
    BackupRecord record;
    // ASSERT_EQ returns only from the lambda, so with another record count a default record is
    // returned.
    inTransaction([&] {
        dbCursor<BackupRecord> records;
        ASSERT_EQ(records.select(), 1u);
        record = *records.get();
        record.path = "";
    });
    return record;
}

}  // namespace window_test
