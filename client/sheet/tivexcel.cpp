/*
 * TTivExcel holds a workbook in memory: an .xlsx file loaded as an XlsxTemplate with the values
 * set on each sheet kept aside, or a new one-sheet workbook. The constructor opens `fileName` and
 * selects the first sheet; setCell records values on the selected sheet. save and printOut both
 * build bytes through workbookBytes, which fills the template or writes a new workbook. A file
 * that cannot be opened leaves a new workbook and the reason in whyNotOpened; a failed call leaves
 * its reason in `failure`.
 */
#include "client/sheet/tivexcel.h"

#include "client/sheet/newworkbook.h"
#include "client/sheet/xlsxtemplate.h"
#include "client/sheet/ziparchive.h"
#include "ui/dialogs.h"
#include "ui/savefile.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <optional>
#include <vector>

namespace desk {

namespace {

const QString newSheetName = QStringLiteral("Sheet1");

// Canonical paths see through links but need both files to exist; otherwise absolute paths are
// compared.
bool sameFile(const QString& a, const QString& b) {
    QFileInfo x(a);
    QFileInfo y(b);
    if (x.exists() && y.exists()) return x.canonicalFilePath() == y.canonicalFilePath();
    return x.absoluteFilePath() == y.absoluteFilePath();
}

}  // namespace

// cells[i] holds the values set on sheet sheetNames[i].
struct TTivExcel::Book {
    std::optional<XlsxTemplate> source;   // none for a new workbook
    std::vector<QString> sheetNames;
    std::vector<SheetCells> cells;
};

QString findOfficeProgram() {
    for (const char* candidate : {"soffice", "libreoffice"}) {
        QString found = QStandardPaths::findExecutable(QString::fromLatin1(candidate));
        if (!found.isEmpty()) return found;
    }
    return {};
}

// Only a template's own file is protected from being saved over.
TTivExcel::TTivExcel(const QString& fileName, Use use)
    : officeProgram(findOfficeProgram()),
      protectedFile(use == Use::Template ? fileName : QString()),
      name(fileName) {
    startApplication();
    openWorkbook();
    selectSheet(1);
}

TTivExcel::~TTivExcel() { quit(); }

bool TTivExcel::fail(const QString& why) {
    failure = why;
    return false;
}

// Starts no program; it only marks the object usable.
bool TTivExcel::startApplication() {
    started = true;
    return true;
}

bool TTivExcel::openWorkbook() {
    if (!started) return fail(QStringLiteral("试算表没有启动."));
    closeWorkbook();
    whyNotOpened.clear();
    if (name.isEmpty()) return newWorkbook();

    QFile file(name);
    QByteArray bytes;
    if (!file.open(QIODevice::ReadOnly)) {
        whyNotOpened = file.errorString();
    } else if (file.size() > ZipArchive::maxMemberSize) {
        whyNotOpened = QStringLiteral("档案太大.");
    } else {
        bytes = file.readAll();
        if (file.error() != QFile::NoError) whyNotOpened = file.errorString();
    }
    XlsxTemplate source;
    if (whyNotOpened.isEmpty() && source.load(bytes, &whyNotOpened)) {
        book = std::make_unique<Book>();
        for (int i = 0; i < source.sheetCount(); i++) book->sheetNames.push_back(source.sheetName(i));
        book->cells.resize(book->sheetNames.size());
        book->source = std::move(source);
        open = true;
        active = 0;
        return true;
    }
    // A file that cannot be read or loaded still ends in a new workbook, so the call returns true
    // with whyNotOpened set.
    whyNotOpened = name + ": " + whyNotOpened;
    return newWorkbook();
}

bool TTivExcel::newWorkbook() {
    if (!started) return fail(QStringLiteral("试算表没有启动."));
    book = std::make_unique<Book>();
    book->sheetNames.push_back(newSheetName);
    book->cells.resize(1);
    open = true;
    active = 0;
    // A later openWorkbook then makes a new workbook rather than reloading the file.
    name.clear();
    return true;
}

void TTivExcel::closeWorkbook() {
    book.reset();
    open = false;
}

bool TTivExcel::setVisible(bool) { return started; }

int TTivExcel::sheetCount() const { return open ? static_cast<int>(book->sheetNames.size()) : 0; }

bool TTivExcel::selectSheet(int n) {
    if (!open) return fail(QStringLiteral("没有开启的活页簿."));
    if (n < 1 || n > sheetCount()) return fail(QStringLiteral("没有第 %1 张工作表.").arg(n));
    active = n - 1;
    return true;
}

bool TTivExcel::setCell(int column, int row, const QVariant& value) {
    if (!open) return fail(QStringLiteral("没有开启的活页簿."));
    if (column < 1 || column > maxSheetColumns || row < 1 || row > maxSheetRows) {
        return fail(QStringLiteral("储存格位置超出范围: 第 %1 栏, 第 %2 列.").arg(column).arg(row));
    }
    CellValue cell = cellValueOf(value);
    // Only a number can be non-finite, as other kinds keep number 0.
    if (!std::isfinite(cell.number)) return fail(QStringLiteral("数值无效."));
    book->cells[active][{row, column}] = cell;
    return true;
}

bool TTivExcel::workbookBytes(QByteArray& bytes) {
    if (!open) return fail(QStringLiteral("没有开启的活页簿."));
    // A template is filled with every sheet's values; otherwise each sheet goes to
    // writeNewWorkbook under its name.
    if (book->source) return book->source->fill(book->cells, bytes, &failure);
    std::vector<NewSheet> sheets;
    for (size_t i = 0; i < book->sheetNames.size(); i++) {
        sheets.push_back({book->sheetNames[i], book->cells[i]});
    }
    return writeNewWorkbook(sheets, bytes, &failure);
}

bool TTivExcel::printOut() {
    QByteArray bytes;
    if (!workbookBytes(bytes)) return false;
    // Each printing failure is shown to the user and left in `failure`.
    auto refuse = [this](const QString& why) {
        ui::messageBox(why, messageOwner);
        return fail(why);
    };
    if (officeProgram.isEmpty()) {
        return refuse(QStringLiteral("没有安装试算表程式 (LibreOffice), 不能列印; 档案仍可储存."));
    }
    QTemporaryDir folder;
    QString path = folder.filePath("kesto-print.xlsx");
    QString why;
    if (!folder.isValid() || !ui::saveFileSafely(path, bytes, &why)) {
        // When the folder is invalid the save is not tried, so `why` stays empty and the folder's
        // error is shown.
        return refuse(QStringLiteral("列印失败: ") + (why.isEmpty() ? folder.errorString() : why));
    }
    QProcess office;
    office.setProcessChannelMode(QProcess::MergedChannels);
    // The temporary file must outlive the process; both end with this call.
    office.start(officeProgram, {"--headless", "--norestore", "-p", path});
    if (!office.waitForStarted()) {
        return refuse(QStringLiteral("列印失败: ") + office.errorString());
    }
    if (!office.waitForFinished(printTimeoutMs)) {
        // After a time-out the process is killed and waited for before refusing.
        office.kill();
        office.waitForFinished();
        return refuse(QStringLiteral("列印失败: 试算表程式没有回应."));
    }
    if (office.exitStatus() != QProcess::NormalExit || office.exitCode() != 0) {
        QString output = QString::fromLocal8Bit(office.readAll()).trimmed();
        return refuse(QStringLiteral("列印失败: ") + output);
    }
    return true;
}

bool TTivExcel::save(const QString& target) {
    if (target.isEmpty()) return fail(QStringLiteral("没有档案名称."));
    if (!protectedFile.isEmpty() && sameFile(target, protectedFile)) {
        return fail(QStringLiteral("范本不能被覆盖, 请储存到另一个档案."));
    }
    QByteArray bytes;
    if (!workbookBytes(bytes)) return false;
    QString why;
    if (!ui::saveFileSafely(target, bytes, &why)) return fail(target + ": " + why);
    return true;
}

// A second call does nothing; the destructor calls it too.
void TTivExcel::quit() {
    if (!started) return;
    closeWorkbook();
    started = false;
}

}  // namespace desk
