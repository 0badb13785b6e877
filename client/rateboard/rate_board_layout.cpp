#include "client/rateboard/rate_board_layout.h"

#include "client/receipt/receipt_font.h"
#include "records/gbk.h"
#include "ui/image.h"

#include <QByteArray>

#include <map>
#include <string>

namespace {

bool hasText(const QString& className) {
    return className == "TLabel" || className == "TMemo";
}

bool hasBrush(const QString& className) {
    return className == "TShape" || className == "TPanel" || className == "TPageControl";
}

bool holdsControls(const QString& className) {
    return className == "TPanel" || className == "TPageControl" || className == "TTabSheet";
}

// Classes with a row of their own; a tab sheet only holds controls.
bool hasRow(const QString& className) {
    return hasText(className) || hasBrush(className) || className == "TImage";
}

using RowsByName = std::map<std::string, const LayoutRow*>;

// A control is looked up by its name in GBK; one with no row keeps its values. Containers have
// their children visited whether or not they had a row.
void applyRows(const RowsByName& rows, std::vector<LayoutControl>& controls) {
    for (LayoutControl& control : controls) {
        if (hasRow(control.className)) {
            auto found = rows.find(toGbk(control.name.toStdString()));
            if (found != rows.end()) {
                const LayoutRow& row = *found->second;
                control.bounds = QRect(row.left, row.top, row.width, row.height);
                control.visible = row.visible;
                if (hasText(control.className)) {
                    ReceiptFont stored;
                    // Font bytes that setBytes rejects leave the control's font as it was, while
                    // the colours and text are still taken.
                    if (stored.setBytes(row.font.data(), row.font.size())) {
                        control.setStoredFont(stored);
                    }
                    control.fontColour = colourOf(row.fontColor);
                    control.colour = colourOf(row.color);
                    control.text = QString::fromStdString(fromGbk(row.value));
                } else if (hasBrush(control.className)) {
                    control.colour = colourOf(row.color);
                } else if (!row.font.empty()) {
                    QImage picture;
                    if (ui::decodeJpeg(QByteArray(row.font.data(),
                                                  static_cast<qsizetype>(row.font.size())),
                                       picture)) {
                        control.picture = picture;
                    }
                }
            }
        }
        if (holdsControls(control.className)) applyRows(rows, control.children);
    }
}

// Rows come out depth first, each container's row before its children's, in the controls' order.
void collect(const std::vector<LayoutControl>& controls, std::vector<LayoutRow>& rows) {
    for (const LayoutControl& control : controls) {
        if (hasRow(control.className)) {
            LayoutRow row;
            row.fieldName = toGbk(control.name.toStdString());
            row.top = control.bounds.top();
            row.left = control.bounds.left();
            row.width = control.bounds.width();
            row.height = control.bounds.height();
            row.visible = control.visible;
            if (hasText(control.className)) {
                auto bytes = receiptFontOf(control.font, control.storedFont).bytes();
                row.font.assign(bytes.begin(), bytes.end());
                row.fontColor = storedColourOf(control.fontColour);
                row.color = storedColourOf(control.colour);
                row.value = toGbk(control.text.toStdString());
            } else if (hasBrush(control.className)) {
                row.color = storedColourOf(control.colour);
            } else if (!control.picture.isNull()) {
                // A null picture writes empty bytes, which applyRows then skips, so the stored
                // image stays empty.
                QByteArray jpeg = ui::encodeJpeg(control.picture, 90);
                row.font.assign(jpeg.constData(), static_cast<size_t>(jpeg.size()));
            }
            rows.push_back(std::move(row));
        }
        if (holdsControls(control.className)) collect(control.children, rows);
    }
}

}  // namespace

// The font is kept both as stored bytes and as a QFont, so saving writes back the same bytes it
// read.
void LayoutControl::setStoredFont(const ReceiptFont& stored) {
    storedFont = stored;
    font = qFontOf(stored);
}

void applyLayout(const std::vector<LayoutRow>& rows, std::vector<LayoutControl>& controls) {
    RowsByName byName;
    // emplace ignores later rows of the same name, so only the first row per name applies.
    for (const LayoutRow& row : rows) byName.emplace(row.fieldName, &row);   // the first wins
    applyRows(byName, controls);
}

std::vector<LayoutRow> layoutRowsOf(const std::vector<LayoutControl>& controls) {
    std::vector<LayoutRow> rows;
    collect(controls, rows);
    return rows;
}

void loadLayout(LocalDatabase& database, std::vector<LayoutControl>& controls) {
    applyLayout(database.layoutRows(screenFormName), controls);
}

void saveLayout(LocalDatabase& database, const std::vector<LayoutControl>& controls) {
    std::vector<LayoutRow> rows = layoutRowsOf(controls);
    database.replaceLayout(screenFormName, rows);
}
