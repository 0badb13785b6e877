/*
 * Turns typed filter texts into pieces safe to splice into the server's query text, throwing
 * FieldError naming the filter when they cannot be.
 */
#include "client/lists/list_condition.h"

#include "client/session/field_values.h"
#include "ui/controls.h"

QString searchText(const QString& field, const QString& typed) {
    QString text = ui::trimBlanks(typed);
    (void)textField(field, text);
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return text;
}

QString searchNumber(const QString& field, const QString& typed) {
    QString text = ui::trimBlanks(typed);
    // An empty text passes the loop and comes back as "".
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            throw FieldError(field.toStdString(), "'" + text.toStdString() + "' 不是有效的整数.");
        }
    }
    return text;
}
