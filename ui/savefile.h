// Writes a whole file so that it is either all there or not changed: the bytes go to a
// temporary file beside it, which is flushed to the disk and then renamed over the name.
// A failure at any step leaves the old file (or none) in place.
#pragma once

#include <QByteArray>
#include <QString>

namespace ui {

// The file is readable and writable by its owner only (exports hold customer data).
// False with the reason in `error` when it could not be written.
bool saveFileSafely(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace ui
