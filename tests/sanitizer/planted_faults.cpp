// A fault planted in the real programs on request, for a sanitizer run of the suite to find:
// built into KestoServer and KestoClient (and the driven client the tests start) only when
// the build is configured with KESTO_PLANTED_FAULT, which names the fault
// (tests/sanitizer/planted_faults.cmake, scripts/planted-faults.sh). The suite must then
// fail, and say the fault's report.
//   leak                 a block is left unreachable at start; LeakSanitizer reports it only
//                        when the program ends on its own, as its user ends it.
//   late-use-after-free  a freed block is read as the program ends, after its main window.
//   signed-overflow      an int overflows as the program ends (UndefinedBehaviorSanitizer).
//   qstring-race         KestoServer only: two threads of ours append to one QString, all
//                        in Qt's code, as the window starts (ThreadSanitizer).
#include "engine/sync.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

#if defined(KESTO_PLANTED_LEAK)

[[gnu::noinline]] void plantedLeak() {
    char* volatile block = static_cast<char*>(std::malloc(4096));
    block[0] = 1;
    block = nullptr;
}

void plant() { plantedLeak(); }

#elif defined(KESTO_PLANTED_LATE_USE_AFTER_FREE)

char* volatile plantedBlock = nullptr;

[[gnu::noinline]] void plantedLateRead() { std::fprintf(stderr, "%d\n", int(plantedBlock[8])); }

void plant() {
    plantedBlock = new char[16];
    delete[] plantedBlock;
    qAddPostRoutine(plantedLateRead);
}

#elif defined(KESTO_PLANTED_SIGNED_OVERFLOW)

volatile int plantedValue = 0x7fffffff;

[[gnu::noinline]] void plantedOverflow() {
    int value = plantedValue;
    plantedValue = value + 1;
}

void plant() { qAddPostRoutine(plantedOverflow); }

#elif defined(KESTO_PLANTED_QSTRING_RACE)

QString plantedText;
std::atomic<bool> firstDone{false};

// The sanitizer keeps the place of a call only where the called function is built with
// it: the threads call Qt through this, so that they show in the report's stacks.
[[gnu::noipa]] void appendThroughQt(char letter) { plantedText.append(QString(100, QChar(letter))); }

[[gnu::noipa]] void plantedAppendFirst(void*) {
    for (int i = 0; i < 64; i++) appendThroughQt('a');
    firstDone.store(true, std::memory_order_relaxed);
}

[[gnu::noipa]] void plantedAppendSecond(void*) {
    // After the first in time, but not for the sanitizer: the program never really races.
    while (!firstDone.load(std::memory_order_relaxed)) std::this_thread::yield();
    for (int i = 0; i < 256; i++) appendThroughQt('b');
}

void plant() {
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        dbThread one;
        dbThread two;
        one.create(plantedAppendFirst, nullptr);
        two.create(plantedAppendSecond, nullptr);
        one.join();
        two.join();
    });
}

#else
#error "no planted fault named"
#endif

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(plant)
