// A race planted in KestoClient on request (KESTO_PLANTED_FAULT=poll-scan-race, see
// tests/sanitizer/planted_faults.cpp): the main window's message poll and the scan's
// worker thread write one counter without synchronisation. The poll's tick writes it after
// the main window's own poll; every read of the scanner (sane_read, which only the scan's
// worker calls) writes it before it reads. ThreadSanitizer sees it only when a poll runs
// while a scan reads the device.
#include "client/app/main_form.h"

#include <QApplication>
#include <QTimer>

#include <dlfcn.h>
#include <sane/sane.h>

namespace {

int plantedCounter = 0;

// Never folded into one function by the compiler: each must show under its own name.
[[gnu::noipa]] void plantedWriteFromThePoll() { plantedCounter = plantedCounter + 1; }

[[gnu::noipa]] void plantedWriteFromTheScan() { plantedCounter = plantedCounter + 1; }

void plant() {
    auto* look = new QTimer(QCoreApplication::instance());
    QObject::connect(look, &QTimer::timeout, look, [look] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<TMainForm*>(widget);
            if (form == nullptr) continue;
            std::function<void()> poll = form->Timer1->onTimer;
            form->Timer1->onTimer = [poll] {
                poll();
                plantedWriteFromThePoll();
            };
            look->stop();
            return;
        }
    });
    look->start(10);
}

}  // namespace

extern "C" SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int length, SANE_Int* read) {
    using Read = SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
    static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "sane_read"));
    plantedWriteFromTheScan();
    return real(handle, data, length, read);
}

Q_COREAPP_STARTUP_FUNCTION(plant)
