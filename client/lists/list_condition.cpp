#include "client/lists/list_condition.h"

#include "records/format.h"
#include "ui/controls.h"

QString searchText(const QString& typed) {
    QString text = ui::trimBlanks(typed);
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return text;
}

QString searchNumber(const QString& typed) {
    QString text = ui::trimBlanks(typed);
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            throw ConversionError("'" + text.toStdString() + "' is not a valid integer value");
        }
    }
    return text;
}
