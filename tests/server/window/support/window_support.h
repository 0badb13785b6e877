// What the server window tests share: a platform that answers the dialogs and keeps the
// clock, a fresh current directory for a window that opens its own database, and ways
// to let queued window changes arrive.
#pragma once

#include "server/support/server_support.h"
#include "ui/platform.h"

#include <QDateTime>
#include <QStringList>

#include <deque>
#include <functional>
#include <string>

namespace window_test {

using namespace server_test;

// Messages and questions are recorded; questions are answered from a queue (yes when it
// is empty), file dialogs from another (cancelled when it is empty); documents are
// recorded instead of opened; the clock says what the test sets.
class ServerPlatform : public ui::Platform {
  public:
    ServerPlatform();
    ~ServerPlatform() override;

    void message(const QString& text, QWidget* owner) override;
    bool question(const QString& text, QWidget* owner) override;
    QString openFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter, Overwrite overwrite) override;
    QDateTime now() override { return clock.isValid() ? clock : QDateTime::currentDateTime(); }
    QSize screenSize() override { return QSize(1280, 1024); }
    bool openDocument(const QString& path) override;

    // A local time "yyyy-MM-dd HH:mm:ss".
    void setClock(const QString& local);

    QStringList messages, questions, documents, dialogDirs;
    std::deque<bool> answers;
    std::deque<QString> files;
    QDateTime clock;

  private:
    ui::PlatformOverride installed;
};

// Runs the test in a new, empty current directory; at the end appDatabase is closed and
// the previous directory comes back.
class WindowFolder {
  public:
    WindowFolder();
    ~WindowFolder();
    WindowFolder(const WindowFolder&) = delete;
    WindowFolder& operator=(const WindowFolder&) = delete;
    const std::string& path() const { return temp.path(); }
    std::string file(const std::string& name) const { return temp.path() + "/" + name; }

  private:
    std::string previous;
    TempFolder temp;
};

// Stores the defaults of a new server database with these settings in the folder, as a
// database that a server has run on before.
void prepareDatabase(const std::string& folder, const ServerSettings& settings);

// Lets queued changes of the windows arrive until the condition holds (at most 10 s).
bool waitForWindow(const std::function<bool()>& condition);

// Sets a time zone for its lifetime.
class TimeZone {
  public:
    explicit TimeZone(const char* zone);
    ~TimeZone();

  private:
    std::string previous;
    bool hadPrevious;
};

std::string readFile(const std::string& path);

// The one stored BackupRecord (its path left out: it points into the database).
BackupRecord storedBackupRecord();

// Runs fn in an exclusive transaction of the calling thread and commits.
template <class F>
void inTransaction(F&& fn) {
    appDatabase.lock();
    try {
        fn();
    } catch (...) {
        appDatabase.rollback();
        throw;
    }
    appDatabase.commit();
}

}  // namespace window_test
