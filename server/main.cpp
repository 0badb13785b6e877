// KestoServer: the server window opens the business database in the current directory,
// serves it and shows its log and the employees logged in. The tables are registered
// before the window exists, so the database holds all of them. The command line may
// set the number of clients and the company name (server/command_line.h).
#include "engine/socket.h"
#include "records/registration.h"
#include "server/command_line.h"
#include "server/log.h"
#include "server/window/server_form.h"
#include "server/window/unattended.h"
#include "ui/language.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int stopSignalPipe[2] = {-1, -1};

void stopSignalArrived(int) {
    char byte = 1;
    ssize_t ignored = write(stopSignalPipe[1], &byte, 1);
    (void)ignored;
}

// Ctrl+C and kill close the window as its close action does (the backup on exit
// included), from the event loop, where a signal handler cannot.
void closeOnStopSignals(TServerForm& form) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(stopSignalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form, notifier] {
        char byte;
        if (read(stopSignalPipe[0], &byte, 1) == 1) {
            notifier->setEnabled(false);
            form.close();
        }
    });
    struct sigaction action = {};
    action.sa_handler = stopSignalArrived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    ignoreBrokenPipe();
    // A server also runs where there is no display at all, its window drawn nowhere.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ui::translateQtDialogs();
    // Read after Qt took its own options out of argv.
    ParsedCommandLine commandLine = parseCommandLine(argc, argv);
    if (!commandLine.error.empty()) {
        std::fprintf(stderr, "%s\n", commandLine.error.c_str());
        return 2;
    }
    if (commandLine.help) {
        std::fputs(usageText, stdout);
        return 0;
    }
    std::unique_ptr<UnattendedPlatform> unattended;
    if (runsUnattended()) {
        unattended = std::make_unique<UnattendedPlatform>();
        ui::setPlatform(unattended.get());
    }
    catchDiskReadFaults();
    std::unique_ptr<TableRegistration> tables = registerTables(KestoProgram::server);
    int exitCode = 0;
    {
        TServerForm form;
        form.commandLine = commandLine.settings;
        QObject::connect(&form, &QDialog::finished, &app, &QCoreApplication::quit);
        closeOnStopSignals(form);
        form.show();
        app.exec();
        exitCode = form.startFailed ? 1 : 0;
        form.shutDown();
    }
    ui::setPlatform(nullptr);
    return exitCode;
}
