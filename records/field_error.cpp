/*
 * Builds each FieldError message as the field's caption, ": " and the reason, and checks typed
 * texts and pictures against byte caps. fieldText converts to GBK through readField, so a
 * conversion failure also names the field.
 */
#include "records/field_error.h"

FieldError::FieldError(std::string_view field, std::string_view why)
    : ConversionError(std::string(field) + ": " + std::string(why)) {}

std::string fieldText(std::string_view field, std::string_view utf8, size_t cap) {
    std::string gbk = readField(field, [&] { return toGbk(utf8); });
    // The cap is compared with GBK bytes, so "中文" counts as 4.
    if (gbk.size() > cap) {
        // A Chinese character takes two bytes in GBK, a letter or a digit one.
        throw FieldError(field, "太长, 最多可以储存 " + std::to_string(cap) +
                                    " 字节 (一个中文字占 2 字节), 现在有 " +
                                    std::to_string(gbk.size()) + " 字节.");
    }
    return gbk;
}

void checkPictureSize(std::string_view field, size_t size, size_t cap) {
    if (size > cap) {
        throw FieldError(field, "太大, 最多可以储存 " + std::to_string(cap) + " 字节, 现在有 " +
                                    std::to_string(size) + " 字节.");
    }
}
