// The values typed into a window's fields, read for a record or a request before any
// byte of it is appended. A value that cannot be taken throws FieldError
// (records/field_error.h), whose message names the field by its caption without the
// colon, in the system's language; the list windows and the handler guard show it.
#pragma once

#include "records/caps.h"
#include "records/field_error.h"

#include <QString>

#include <cstdint>
#include <string>

// A whole number (parseInteger).
int32_t integerField(const QString& field, const QString& text);
// A plain number (parseNumber).
double numberField(const QString& field, const QString& text);
// An amount, thousands commas allowed; the empty text is 0 (parseAmount).
double amountField(const QString& field, const QString& text);
// A text as it travels and is stored: GBK, at most `cap` bytes (records/caps.h).
std::string textField(const QString& field, const QString& text, size_t cap);
// A text as it travels, of any length: GBK.
std::string textField(const QString& field, const QString& text);
