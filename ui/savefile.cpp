/*
 * Writes the bytes through QSaveFile, which writes to a temporary file and puts it in place of the
 * target only on commit.
 */
#include "ui/savefile.h"

#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace ui {

bool saveFileSafely(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    auto fail = [&](const QString& why) {
        if (error != nullptr) *error = why;
        // Discards the temporary file, so an early failure leaves the target as it was.
        file.cancelWriting();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    // The mode is set on the temporary file before any bytes are written, so the file that takes
    // the name is owner-only from the start.
    if (fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (file.write(bytes) != bytes.size()) return fail(file.errorString());
    if (!file.commit()) {
        if (error != nullptr) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace ui
