// Built only under ThreadSanitizer: faults of our own that the sanitizer must report
// however deep in Qt their stacks reach, one for each argument
// (tests/server/sanitizer_logs_test.cpp runs each with scripts/tsan.supp in force, through
// the report filter that every program of the build carries):
//   event-loop   two of our threads write one counter without any synchronisation: the
//                main thread in a slot that Qt's event loop calls (through QObject::event,
//                as the server window's start-up is called), and a dbThread that the slot
//                starts. Every stack passes through Qt's libraries, yet both accesses are
//                ours.
//   qstring      two dbThreads append to one QString: both racing accesses lie in Qt's own
//                code (the copy and the reallocation of its text), on Qt's data, yet the
//                threads are ours.
//   realloc      a block of ours grown by realloc on one thread (which frees the old one)
//                and read through Qt on another, without synchronisation: a use after
//                free, which no filter drops.
// The second thread waits for the first through a relaxed atomic, which orders them in
// time (the program never really races) but not for the sanitizer.
#include "engine/sync.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int plantedCounter = 0;

[[gnu::noinline]] void writeFromTheThread(void*) {
    plantedCounter = plantedCounter + 1;
}

[[gnu::noinline]] void writeFromTheEventLoop() {
    plantedCounter = plantedCounter + 1;
}

std::atomic<bool> firstDone{false};

void waitForTheFirst() {
    while (!firstDone.load(std::memory_order_relaxed)) std::this_thread::yield();
}

QString plantedText;

// The sanitizer keeps the place of a call only where the called function is built with
// it: our functions call Qt through these, so that they show in the reports' stacks.
[[gnu::noinline]] void appendThroughQt(char letter) { plantedText.append(QString(100, QChar(letter))); }

[[gnu::noinline]] QByteArray copyThroughQt(const char* bytes) { return QByteArray(bytes, 16); }

[[gnu::noinline]] void appendFromTheFirstThread(void*) {
    for (int i = 0; i < 64; i++) appendThroughQt('a');
    firstDone.store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void appendFromTheSecondThread(void*) {
    waitForTheFirst();
    // Past twice the first's length, so that the text is surely reallocated.
    for (int i = 0; i < 256; i++) appendThroughQt('b');
}

char* plantedBlock = nullptr;
char* grownBlock = nullptr;

[[gnu::noinline]] void growTheBlock(void*) {
    grownBlock = static_cast<char*>(std::realloc(plantedBlock, 1 << 20));
    firstDone.store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void readTheOldBlockThroughQt(void*) {
    waitForTheFirst();
    std::printf("%d\n", int(copyThroughQt(plantedBlock).size()));
}

// Runs both on threads of ours, the second after the first in time.
void onTwoThreads(void (*first)(void*), void (*second)(void*)) {
    dbThread one;
    dbThread two;
    one.create(first, nullptr);
    two.create(second, nullptr);
    one.join();
    two.join();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* fault = argc > 1 ? argv[1] : "event-loop";
    if (std::strcmp(fault, "qstring") == 0) {
        onTwoThreads(appendFromTheFirstThread, appendFromTheSecondThread);
        return 0;
    }
    if (std::strcmp(fault, "realloc") == 0) {
        plantedBlock = static_cast<char*>(std::malloc(4096));
        std::memset(plantedBlock, 'x', 4096);
        onTwoThreads(growTheBlock, readTheOldBlockThroughQt);
        std::free(grownBlock);
        return 0;
    }
    dbThread thread;
    QTimer::singleShot(0, &app, [&] {
        thread.create(writeFromTheThread, nullptr);
        writeFromTheEventLoop();
        thread.join();
        app.quit();
    });
    return app.exec();
}
