// TTivExcel: the spreadsheet behind the exports. It keeps the operations and their order of
// the automation wrapper the windows were written against (open or add a workbook, choose a
// sheet, set cells, print the sheet, save, quit), carried out here without a spreadsheet
// program: a new workbook is written as .xlsx, an existing one is filled in place of its
// cells, and printing hands the workbook to a headless office suite when one is installed.
//
// Values are taken as a spreadsheet takes typed text (see typedCellValue). Unlike the
// automation calls, every operation says whether it worked, with the reason in lastError();
// files are written whole or not at all.
#pragma once

#include "client/sheet/cellvalue.h"

#include <QString>
#include <QVariant>

#include <memory>

class QWidget;

namespace desk {

class TTivExcel {
  public:
    // What the named file is to the caller. A template is a form to fill: the filled workbook
    // is saved under another name, and saving over the template itself is refused.
    enum class Use { Document, Template };

    // Starts the application, opens the named workbook (a new one when it cannot be opened:
    // then fileName() is empty and openError() tells why) and selects sheet 1.
    explicit TTivExcel(const QString& fileName, Use use = Use::Document);
    ~TTivExcel();
    TTivExcel(const TTivExcel&) = delete;
    TTivExcel& operator=(const TTivExcel&) = delete;

    bool startApplication();
    bool openWorkbook();
    bool newWorkbook();
    // Drops the workbook without saving it.
    void closeWorkbook();
    // There is no window to show: kept for the callers' order of calls.
    bool setVisible(bool visible);
    // n from 1; outside 1..sheetCount() nothing changes.
    bool selectSheet(int n);
    // Column and row from 1, on the active sheet.
    bool setCell(int column, int row, const QVariant& value);
    // Prints the workbook on the default printer through the office suite; without one a
    // message says so (the workbook can still be saved).
    bool printOut();
    // Saves under `name`, exactly as given (no extension added).
    bool save(const QString& name);
    void quit();

    bool applicationStarted() const { return started; }
    bool workbookOpen() const { return open; }
    const QString& fileName() const { return name; }
    const QString& openError() const { return whyNotOpened; }
    const QString& lastError() const { return failure; }
    int sheetCount() const;
    int activeSheet() const { return active + 1; }

    // The office suite that prints ("" when none was found on the PATH), how long printing
    // may take, and the window that owns the message when it cannot print.
    QString officeProgram;
    int printTimeoutMs = 120000;
    QWidget* messageOwner = nullptr;

  private:
    bool fail(const QString& why);
    bool workbookBytes(QByteArray& bytes);

    struct Book;
    std::unique_ptr<Book> book;
    QString protectedFile;   // the template, never written
    bool started = false;
    bool open = false;
    QString name;
    QString whyNotOpened;
    QString failure;
    int active = 0;
};

// The office suite found on the PATH ("soffice" or "libreoffice"); "" when there is none.
QString findOfficeProgram();

}  // namespace desk
