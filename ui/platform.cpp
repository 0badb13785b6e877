/*
 * Implements the real Platform over Qt dialogs, printers, desktop services and POSIX calls, and
 * holds the pointer to the Platform in force: platform() returns the override when one is set,
 * else a static real instance. PlatformOverride saves and restores that pointer, so overrides nest
 * when destroyed in reverse order. PdfCapture replaces only the printer calls, sending each
 * printout to a numbered PDF file. diskSerial finds the volume serial through udev's by-uuid links
 * and falls back to the file-system id from statvfs.
 */
#include "ui/platform.h"

#include "ui/dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QGuiApplication>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QScreen>
#include <QUrl>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

namespace ui {

namespace {

Platform realPlatform;
// Not owned; null means realPlatform is in force.
Platform* current = nullptr;

// The first eight hex digits of a file-system UUID ("1234-ABCD" for FAT, which is exactly
// the volume serial number other systems show).
bool serialFromUuid(const char* uuid, uint32_t& serial) {
    uint32_t value = 0;
    int digits = 0;
    // Hyphens are skipped without counting and any other non-hex character fails; "1234-ABCD"
    // gives 0x1234ABCD.
    for (const char* p = uuid; *p != '\0' && digits < 8; p++) {
        char c = *p;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == '-') continue;
        else return false;
        value = value << 4 | static_cast<uint32_t>(v);
        digits++;
    }
    // Fewer than eight hex digits cannot make a serial.
    if (digits < 8) return false;
    serial = value;
    return true;
}

}  // namespace

Platform::~Platform() = default;

void Platform::message(const QString& text, QWidget* owner) { runMessageBox(text, owner); }

bool Platform::question(const QString& text, QWidget* owner) { return runYesNoBox(text, owner); }

bool Platform::input(const QString& prompt, QString& text, QWidget* owner, int allowBlank) {
    return runInputBox(prompt, text, owner, allowBlank);
}

QString Platform::openFileName(QWidget* owner, const QString& caption, const QString& dir,
                               const QString& filter) {
    return QFileDialog::getOpenFileName(owner, caption, dir, filter);
}

QString Platform::saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                               const QString& filter, Overwrite overwrite) {
    // windowAsks turns the dialog's own overwrite question off; dialogAsks keeps Qt's default,
    // which asks.
    return QFileDialog::getSaveFileName(owner, caption, dir, filter, nullptr,
                                        overwrite == Overwrite::windowAsks
                                            ? QFileDialog::DontConfirmOverwrite
                                            : QFileDialog::Options());
}

bool Platform::chooseFont(QFont& font, QWidget* owner) {
    bool ok = false;
    QFont chosen = QFontDialog::getFont(&ok, font, owner);
    if (ok) font = chosen;
    return ok;
}

bool Platform::chooseColour(QColor& colour, QWidget* owner) {
    // getColor returns an invalid colour on cancel, so the caller's colour stays untouched.
    QColor chosen = QColorDialog::getColor(colour, owner);
    if (!chosen.isValid()) return false;
    colour = chosen;
    return true;
}

QDateTime Platform::now() { return QDateTime::currentDateTime(); }

QSize Platform::screenSize() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // A fixed size stands in when there is no primary screen.
    return screen != nullptr ? screen->size() : QSize(1024, 768);
}

QStringList Platform::printerNames() { return QPrinterInfo::availablePrinterNames(); }

QString Platform::defaultPrinterName() { return QPrinterInfo::defaultPrinterName(); }

std::unique_ptr<QPrinter> Platform::printer(const QString& name) {
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // An empty name leaves QPrinter on its default printer.
    if (!name.isEmpty()) printer->setPrinterName(name);
    return printer;
}

bool Platform::openDocument(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool Platform::startProgram(const QString& program, const QStringList& arguments,
                            const QString& workingDirectory) {
    return QProcess::startDetached(program, arguments, workingDirectory);
}

int32_t Platform::diskSerial(const QString& path) {
    QByteArray local = QFile::encodeName(path.isEmpty() ? QDir::currentPath() : path);
    struct stat target;
    // A path that cannot be stat'ed has no known volume, hence 0.
    if (stat(local.constData(), &target) != 0) return 0;

    // The UUID of the block device that holds the path, as udev lists it.
    if (DIR* dir = opendir("/dev/disk/by-uuid")) {
        uint32_t serial = 0;
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string link = std::string("/dev/disk/by-uuid/") + entry->d_name;
            struct stat device;
            // stat follows the link to its block device; the match is the device whose number
            // equals the device holding the path.
            if (stat(link.c_str(), &device) == 0 && S_ISBLK(device.st_mode) &&
                device.st_rdev == target.st_dev && serialFromUuid(entry->d_name, serial)) {
                found = true;
                break;
            }
        }
        closedir(dir);
        if (found) return static_cast<int32_t>(serial);
    }
    // No udev entry (containers, network and memory file systems): the file-system id.
    struct statvfs vfs;
    if (statvfs(local.constData(), &vfs) != 0) return 0;
    // Only the low 32 bits are kept, and a serial such as 0xABCD1234 comes back negative, as the
    // signed return asks.
    return static_cast<int32_t>(static_cast<uint32_t>(vfs.f_fsid));
}

Platform& platform() { return current != nullptr ? *current : realPlatform; }

void setPlatform(Platform* replacement) { current = replacement; }

// Keeps the platform that was in force, so the destructor restores it rather than the real one.
PlatformOverride::PlatformOverride(Platform& replacement) : previous(current) {
    current = &replacement;
}

PlatformOverride::~PlatformOverride() { current = previous; }

PdfCapture::PdfCapture(QString folder, QStringList printers)
    : folder(std::move(folder)), names(std::move(printers)) {}

QStringList PdfCapture::printerNames() { return names; }

QString PdfCapture::defaultPrinterName() { return names.isEmpty() ? QString() : names.first(); }

std::unique_ptr<QPrinter> PdfCapture::printer(const QString& name) {
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    // Numbered from the count of earlier printouts: the first call writes print-1.pdf, the second
    // print-2.pdf.
    QString path = QDir(folder).filePath(QString("print-%1.pdf").arg(printed.size() + 1));
    printer->setOutputFileName(path);
    printed.push_back({name, path});
    return printer;
}

bool openHelpPage(const QString& path) {
    if (!QFileInfo(path).isFile()) return false;
    return platform().openDocument(path);
}

QString pathUnder(const QString& directory, const QString& backslashedPath) {
    QString relative = backslashedPath;
    relative.replace('\\', '/');
    while (relative.startsWith('/')) relative.remove(0, 1);
    return QDir(directory).filePath(relative);
}

}  // namespace ui
