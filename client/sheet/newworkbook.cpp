/*
 * Builds an .xlsx workbook from sheets of CellValues: libxlsxwriter writes it into a private
 * temporary folder, and the file is read back into `bytes`. Each distinct number format becomes
 * one library format; the first error, in adding a sheet or writing a cell, is the one reported.
 */
#include "client/sheet/newworkbook.h"

#include <QFile>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <map>

namespace desk {

namespace {

// Returns false so that callers can return it directly.
bool fail(QString* error, const QString& why) {
    if (error != nullptr) *error = why;
    return false;
}

QString libraryError(lxw_error code) { return QString::fromUtf8(lxw_strerror(code)); }

}  // namespace

bool writeNewWorkbook(const std::vector<NewSheet>& sheets, QByteArray& bytes, QString* error) {
    if (sheets.empty()) return fail(error, QStringLiteral("活页簿没有工作表."));
    // libxlsxwriter writes to a file only: a private folder of our own, gone at the end.
    QTemporaryDir folder;
    if (!folder.isValid()) return fail(error, folder.errorString());
    QByteArray path = QFile::encodeName(folder.filePath("book.xlsx"));
    QByteArray scratch = QFile::encodeName(folder.path());
    lxw_workbook_options options{};
    // The library's scratch files go into the same folder, which is removed with `folder` on
    // return.
    options.tmpdir = scratch.data();
    lxw_workbook* workbook = workbook_new_opt(path.constData(), &options);
    if (workbook == nullptr) return fail(error, QStringLiteral("不能建立活页簿."));

    std::map<QString, lxw_format*> formats;
    // One library format per format code, made on first use; "" is the general format and is
    // written as no format.
    auto formatFor = [&](const QString& code) -> lxw_format* {
        if (code.isEmpty()) return nullptr;
        lxw_format*& format = formats[code];
        if (format == nullptr) {
            format = workbook_add_format(workbook);
            if (format != nullptr) format_set_num_format(format, code.toUtf8().constData());
        }
        return format;
    };

    QString firstError;
    for (const NewSheet& sheet : sheets) {
        QByteArray name = sheet.name.toUtf8();
        lxw_worksheet* worksheet =
            workbook_add_worksheet(workbook, name.isEmpty() ? nullptr : name.constData());
        if (worksheet == nullptr) {
            firstError = QStringLiteral("不能加入工作表 ") + sheet.name;
            break;
        }
        for (const auto& [at, value] : sheet.cells) {
            // Cells are keyed (row, column) from 1; the library counts from 0. Empty cells write
            // nothing.
            auto row = static_cast<lxw_row_t>(at.first - 1);
            auto col = static_cast<lxw_col_t>(at.second - 1);
            lxw_error result = LXW_NO_ERROR;
            if (value.kind == CellValue::Kind::Number) {
                result = worksheet_write_number(worksheet, row, col, value.number,
                                                formatFor(value.format));
            } else if (value.kind == CellValue::Kind::Text) {
                result = worksheet_write_string(worksheet, row, col,
                                                value.text.toUtf8().constData(), nullptr);
            }
            if (result != LXW_NO_ERROR && firstError.isEmpty()) {
                firstError = cellName(at.second, at.first) + ": " + libraryError(result);
            }
        }
    }
    // The workbook is closed even after an error; a sheet or cell error is reported ahead of a
    // close error.
    lxw_error closed = workbook_close(workbook);
    if (!firstError.isEmpty()) return fail(error, firstError);
    if (closed != LXW_NO_ERROR) return fail(error, libraryError(closed));

    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) return fail(error, file.errorString());
    bytes = file.readAll();
    return true;
}

}  // namespace desk
