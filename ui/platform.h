// Everything the windows take from the machine goes through one replaceable object, so that
// tests can answer dialogs, fix the clock and the screen, capture printouts as PDF and see
// which documents and programs a window would have opened.
#pragma once

#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class QColor;
class QFont;
class QPrinter;
class QWidget;

namespace ui {

class Platform {
  public:
    virtual ~Platform();

    // The message, question and input dialogs (messageBox, yesNoBox, inputBox).
    virtual void message(const QString& text, QWidget* owner);
    virtual bool question(const QString& text, QWidget* owner);
    virtual bool input(const QString& prompt, QString& text, QWidget* owner, int allowBlank);

    // File, font and colour dialogs. An empty name, or false, means the user cancelled.
    virtual QString openFileName(QWidget* owner, const QString& caption, const QString& dir,
                                 const QString& filter);
    // A window that asks "档案存在, 取代它吗?" itself, once the name has its ending, passes
    // windowAsks, so that the dialog does not ask as well.
    enum class Overwrite { dialogAsks, windowAsks };
    virtual QString saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                                 const QString& filter, Overwrite overwrite = Overwrite::dialogAsks);
    virtual bool chooseFont(QFont& font, QWidget* owner);
    virtual bool chooseColour(QColor& colour, QWidget* owner);

    // The local time now.
    virtual QDateTime now();
    // The size of the primary screen in pixels.
    virtual QSize screenSize();

    // The system's printers; the one the system uses by default ("" when none).
    virtual QStringList printerNames();
    virtual QString defaultPrinterName();
    // A printer set up for the named printer; the caller prints on it and frees it.
    virtual std::unique_ptr<QPrinter> printer(const QString& name);

    // Opens a document (a help page) with the desktop's viewer for its type.
    virtual bool openDocument(const QString& path);
    // Starts a program directly, never through a shell, and does not wait for it.
    virtual bool startProgram(const QString& program, const QStringList& arguments,
                              const QString& workingDirectory);

    // The signed 32-bit serial number of the volume that holds `path`; 0 when unknown.
    virtual int32_t diskSerial(const QString& path);
};

// The platform in force: the real one unless a test has put another in place.
Platform& platform();
// Puts `replacement` in force (not owned); nullptr restores the real platform.
void setPlatform(Platform* replacement);

// Puts a platform in force for the lifetime of this object.
class PlatformOverride {
  public:
    explicit PlatformOverride(Platform& replacement);
    ~PlatformOverride();
    PlatformOverride(const PlatformOverride&) = delete;
    PlatformOverride& operator=(const PlatformOverride&) = delete;

  private:
    Platform* previous;
};

// A platform whose printers write PDF files into a folder instead of printing: every call of
// printer() starts a new numbered file, listed in documents().
class PdfCapture : public Platform {
  public:
    PdfCapture(QString folder, QStringList printers);
    QStringList printerNames() override;
    QString defaultPrinterName() override;
    std::unique_ptr<QPrinter> printer(const QString& name) override;

    struct Document {
        QString printer;
        QString path;
    };
    const std::vector<Document>& documents() const { return printed; }

  private:
    QString folder;
    QStringList names;
    std::vector<Document> printed;
};

// Opens the help page `path` when the file exists; nothing happens when it does not.
bool openHelpPage(const QString& path);
// Joins a start directory and a page path written with backslashes ("\client_help\x.htm").
QString pathUnder(const QString& directory, const QString& backslashedPath);

}  // namespace ui
