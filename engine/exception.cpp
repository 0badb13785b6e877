#include "engine/exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static char* copyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

dbException::dbException(int code, const char* message, int argument)
    : errCode(code), msg(copyText(message)), arg(argument) {}

dbException::dbException(const dbException& other)
    : std::exception(other), errCode(other.errCode), msg(copyText(other.msg)), arg(other.arg),
      text(other.text) {}

dbException& dbException::operator=(const dbException& other) {
    if (this != &other) {
        char* copy = copyText(other.msg);
        delete[] msg;
        msg = copy;
        errCode = other.errCode;
        arg = other.arg;
        text = other.text;
    }
    return *this;
}

dbException::~dbException() { delete[] msg; }

const char* dbException::what() const noexcept {
    if (text.empty()) {
        try {
            text = "dbException " + std::to_string(errCode);
            if (msg != nullptr) {
                text += ": ";
                text += msg;
            }
        } catch (...) {
            return "dbException";
        }
    }
    return text.c_str();
}

void dbThrowAssertion(const char* expr, const char* file, int line) {
    dbException e(0);
    // The message stays empty (callers test for it); the location only helps debugging.
    (void)expr;
    (void)file;
    (void)line;
    throw e;
}

void dbFatalAssertion(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}
