// Built only under ThreadSanitizer. Two of our own threads write one counter without any
// synchronisation: the main thread in a slot that Qt's event loop calls (through
// QObject::event, as the server window's start-up is called), and a dbThread that the slot
// starts. Every stack of the report passes through Qt's libraries, yet both racing accesses
// are ours: scripts/tsan.supp must not hide it (tests/server/sanitizer_logs_test.cpp).
#include "engine/sync.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

int plantedCounter = 0;

[[gnu::noinline]] void writeFromTheThread(void*) {
    plantedCounter = plantedCounter + 1;
}

[[gnu::noinline]] void writeFromTheEventLoop() {
    plantedCounter = plantedCounter + 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    dbThread thread;
    QTimer::singleShot(0, &app, [&] {
        thread.create(writeFromTheThread, nullptr);
        writeFromTheEventLoop();
        thread.join();
        app.quit();
    });
    return app.exec();
}
