#include "records/gbk.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>

namespace {

// One conversion descriptor per thread and direction: iconv_t keeps shift state and
// must not be shared between threads.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd(iconv_open(to, from)) {
        if (cd == (iconv_t)-1) {
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " +
                                     to + " on this system");
        }
    }
    ~Converter() { iconv_close(cd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts as much as it can; returns false at an unconvertible or incomplete
    // sequence, with `in` and `inLeft` at its first byte.
    bool run(const char*& in, size_t& inLeft, std::string& out) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buffer[1024];
        while (inLeft > 0) {
            char* inPtr = const_cast<char*>(in);
            char* outPtr = buffer;
            size_t outLeft = sizeof buffer;
            size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
            out.append(buffer, outPtr - buffer);
            in = inPtr;
            if (rc == (size_t)-1 && errno != E2BIG) {
                return false;
            }
        }
        return true;
    }

  private:
    iconv_t cd;
};

Converter& decoder() {
    thread_local Converter c("UTF-8", "GB18030");
    return c;
}

Converter& encoder() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

// Length of the UTF-8 sequence at s (1 to 4), or 0 when it is not a valid one.
size_t utf8SequenceLength(const unsigned char* s, size_t left, char32_t* codePoint) {
    unsigned char c = s[0];
    size_t n;
    char32_t cp;
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    *codePoint = cp;
    return n;
}

}  // namespace

std::string fromGbk(std::string_view gbk) {
    std::string out;
    out.reserve(gbk.size() + gbk.size() / 2);
    const char* in = gbk.data();
    size_t left = gbk.size();
    while (!decoder().run(in, left, out)) {
        // glibc's GBK writes the euro sign as the single byte 0x80 (as code page 936
        // does), which GB18030 does not read; everything else GBK writes, it reads.
        out += (unsigned char)*in == 0x80 ? "\xE2\x82\xAC" : "\xEF\xBF\xBD";
        in += 1;
        left -= 1;
    }
    return out;
}

std::string toGbk(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        size_t n = utf8SequenceLength(bytes + i, utf8.size() - i, &cp);
        if (n == 0) {
            throw GbkError("文字不是有效的 UTF-8 (第 " + std::to_string(i) + " 字节).", i);
        }
        if (cp == 0) {
            throw GbkError("不能储存空字符 (U+0000).", i);
        }
        i += n;
    }
    std::string out;
    out.reserve(utf8.size());
    const char* in = utf8.data();
    size_t left = utf8.size();
    if (!encoder().run(in, left, out)) {
        size_t offset = in - utf8.data();
        char32_t cp = 0;
        size_t n = utf8SequenceLength(bytes + offset, left, &cp);
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", (unsigned)cp);
        throw GbkError("不能储存字符 '" + std::string(in, n) + "' (" + code +
                           "): 系统的字集 (GBK) 没有这个字.",
                       offset);
    }
    return out;
}
