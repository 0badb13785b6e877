/*
 * Adapts the field readers to Qt input: each function turns the caption and the typed text into
 * std::string and passes them on, the numbers and the uncapped text through readField around a
 * parser or toGbk, and the capped text through fieldText.
 */
#include "client/session/field_values.h"

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

int32_t integerField(const QString& field, const QString& text) {
    return readField(utf8(field), [&] { return parseInteger(utf8(text)); });
}

double numberField(const QString& field, const QString& text) {
    return readField(utf8(field), [&] { return parseNumber(utf8(text)); });
}

double amountField(const QString& field, const QString& text) {
    return readField(utf8(field), [&] { return parseAmount(utf8(text)); });
}

std::string textField(const QString& field, const QString& text, size_t cap) {
    return fieldText(utf8(field), utf8(text), cap);
}

std::string textField(const QString& field, const QString& text) {
    return readField(utf8(field), [&] { return toGbk(utf8(text)); });
}
