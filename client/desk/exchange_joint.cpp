/*
 * Checks a selection of exchange-list rows, taken top to bottom, and turns it into a joint receipt
 * or into the cells of the combine spreadsheet form. The two refusal functions return a message,
 * or an empty string when the rows pass. The printing and cell-building functions parse the row
 * texts as numbers, and a text that does not parse throws.
 */
#include "client/desk/exchange_joint.h"

#include "client/desk/exchange_list_rows.h"
#include "client/receipt/fpossetup_form.h"
#include "client/session/server_connection.h"
#include "records/field_error.h"
#include "ui/controls.h"

namespace col = exchange_column;

namespace {

const QString tooFewText = QStringLiteral("必须选择多过1个交易才能使用合并列印.");

// The columns of a line of the form.
enum : int { lineNumber = 2, currency = 3, direction = 5, amount = 7, lineRate = 9, hkdAmount = 11 };

// A figure of a listed exchange, named by its column in the exchange list.
double amountIn(const char* column, const QString& text) {
    // The list column's name goes to readField along with the parse, so a text that is no amount
    // raises ConversionError from here.
    return readField(column, [&] { return parseAmount(text.toStdString()); });
}

// Sets the next body's top 5 mm below what was drawn last.
void nextBody(TFPosSetupForm& printer) {
    // tableTop carries the body's top as text. For example, if drawing last ended at 42, the next
    // body starts at 47.
    printer.tableTop->setText(QString::number(printer.currentY() + 5));
}

}  // namespace

QString jointReceiptRefusal(const ExchangeRows& rows) {
    // This also refuses an empty selection, which lets the next line read front() without a check.
    if (rows.size() < 2) return tooFewText;
    // The first row's sold currency is the one that every other row must match exactly.
    const QString& sold = rows.front()[col::toName];
    for (const QStringList& row : rows) {
        if (row[col::toName] != sold) return QStringLiteral("所有交易对换外币必须是") + sold;
    }
    return {};
}

void printJointReceipt(TFPosSetupForm& printer, const ExchangeRows& rows) {
    double total = 0;
    // The total is read before the header is drawn, so a bad sold amount throws while the paper is
    // still blank.
    for (const QStringList& row : rows) total += amountIn("对换外币", row[col::toAmount]);
    // The width is kept from the layout so that the final setPageSize changes only the page
    // length.
    const double pageWidth = printer.receiptLayout().pageWidth;

    printer.renderHeaderFoot(ReceiptRenderer::headerOnly);
    bool first = true;
    for (const QStringList& row : rows) {
        nextBody(printer);
        // The date and customer go into the first body only, and every later body leaves them
        // empty.
        printer.renderReceiptBody(first ? rows.front()[col::date] : QString(), QString(),
                                  row[col::rate], row[col::fromName], QString(),
                                  row[col::fromAmount], row[col::toAmount], row[col::printedRate],
                                  first ? rows.front()[col::customer] : QString());
        first = false;
    }
    nextBody(printer);
    // The closing body shows the total under the last row's sold currency, which the refusal check
    // has made equal to every row's.
    printer.renderReceiptBody(QString(), QString(), QString(), QString(), rows.back()[col::toName],
                              QString(), QString::fromStdString(formatAmount(total, 0, -1)),
                              QString(), QString());
    printer.setCurrentY(printer.currentY() + 10);
    printer.renderHeaderFoot(ReceiptRenderer::footOnly);
    // The page ends 5 below the drawing. For example, if currentY is 180, the page height is 185.
    printer.setPageSize(pageWidth, printer.currentY() + 5);
    printer.printReceipt();
}

QString combineRefusal(const ExchangeRows& rows) {
    if (rows.size() < 2) return tooFewText;
    if ((int)rows.size() > combineLines) return QStringLiteral("只能列印10个资料.");
    const QString& customer = rows.front()[col::customer];
    if (ui::trimBlanks(customer).isEmpty()) return QStringLiteral("所有交易必须选择客户.");
    for (const QStringList& row : rows) {
        // A row is refused only when neither of its sides is Hong Kong dollars.
        if (row[col::fromName] != hkdName && row[col::toName] != hkdName) {
            return QStringLiteral("所有交易对换必须有港币 HKD");
        }
        if (row[col::customer] != customer) {
            return QStringLiteral("所有交易对换客户必须是: ") + customer;
        }
    }
    return {};
}

QString customerNumberOf(const QStringList& row) {
    const QString& customer = row[col::customer];
    qsizetype blank = customer.indexOf(QLatin1Char(' '));
    // "123 ABC" yields "123". A text with no blank is returned whole.
    return blank < 0 ? customer : customer.left(blank);
}

std::vector<CombineCell> combineCells(const ExchangeRows& rows, const Customer& customer) {
    std::vector<CombineCell> cells = {
        {7, 2, windowText(customer.name)},
        {7, 3, windowText(customer.address1)},
        {7, 4, windowText(customer.address2)},
        {7, 5, windowText(customer.address3)},
        {7, 6, windowText(customer.mobile)},
        {9, 6, windowText(customer.fax)},
        {3, 13, windowText(customer.remark)},
        // The apostrophe keeps a text as text.
        {4, 9, "'" + rows.front()[col::date]},
        {8, 9, "'" + rows.front()[col::number]},
    };
    int line = combineFirstLine;
    for (const QStringList& row : rows) {
        int k = line - combineFirstLine + 1;
        cells.push_back({lineNumber, line, (k < 10 ? "'0" : "'") + QString::number(k)});
        if (row[col::fromName] != hkdName) {
            // The customer sells foreign money for Hong Kong dollars.
            cells.push_back({currency, line, row[col::fromName]});
            cells.push_back({direction, line, QStringLiteral("Sell")});
            cells.push_back({amount, line, row[col::fromAmount]});
            cells.push_back({lineRate, line, row[col::rate]});
            cells.push_back({hkdAmount, line, row[col::toAmount]});
        } else {
            // The customer buys foreign money with Hong Kong dollars.
            QVariant rate;
            const QString& printed = row[col::printedRate];
            if (!printed.isEmpty()) {
                // A printed rate is written as a number, while a computed one is written as
                // formatted text.
                rate = readField("对换率", [&] { return parseNumber(printed.toStdString()); });
            } else {
                double paid = amountIn("由金额", row[col::fromAmount]);
                double bought = amountIn("对换外币", row[col::toAmount]);
                // The rate is the Hong Kong dollars paid per unit of foreign money: 7800 paid for
                // 1000 gives 7.8. When the bought amount is zero, the rate is 0 instead of a
                // division by zero.
                rate = QString::fromStdString(formatRate(bought != 0 ? paid / bought : 0));
            }
            cells.push_back({currency, line, row[col::toName]});
            cells.push_back({direction, line, QStringLiteral("Buy")});
            cells.push_back({amount, line, row[col::toAmount]});
            cells.push_back({lineRate, line, rate});
            // The Hong Kong dollars paid out are written as negative text by prefixing "-".
            cells.push_back({hkdAmount, line, "-" + row[col::fromAmount]});
        }
        line++;
    }
    for (; line < combineFirstLine + combineLines; line++) {
        for (int column : {lineNumber, currency, direction, amount, lineRate, hkdAmount}) {
            cells.push_back({column, line, QString()});
        }
    }
    return cells;
}
