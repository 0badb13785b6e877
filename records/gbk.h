// Text at the boundary between the windows (UTF-8, as QString::toUtf8 gives it) and
// everything stored or sent (GBK bytes, as the system has always stored them).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Thrown by toGbk for text that GBK cannot hold; the message (in the system's language)
// names the character.
class GbkError : public std::runtime_error {
  public:
    GbkError(const std::string& message, size_t offset)
        : std::runtime_error(message), offset(offset) {}
    // Byte offset of the refused character in the UTF-8 text.
    size_t offset;
};

// GBK (or GB18030) bytes to UTF-8. Decoding is GB18030's, which reads every GBK byte
// pair the same way and also the four-byte forms that other programs may have written.
// Bytes that form no character (a cut-off pair at the end of a damaged text, say)
// become U+FFFD, so a damaged record can still be shown; toGbk then refuses it.
std::string fromGbk(std::string_view gbk);

// UTF-8 to GBK bytes. Text that GBK cannot hold (an emoji, a character outside GBK),
// text that is not valid UTF-8 and text with a NUL inside is refused with GbkError:
// nothing is dropped or replaced.
std::string toGbk(std::string_view utf8);
