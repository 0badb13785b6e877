/*
 * Implements the engine's exception type and the two assertion hooks behind dbAssert and
 * dbFatalAssert. The exception owns a heap copy of its message and builds its what() text only
 * when first asked. dbThrowAssertion throws code 0 with no message, while dbFatalAssertion prints
 * the location to stderr and aborts.
 */
#include "engine/exception.h"
#include "engine/stdtp.h"

#include <cstdio>
#include <cstdlib>

dbException::dbException(int code, const char* message, int argument)
    : errCode(code), msg(dbCopyText(message)), arg(argument) {}

dbException::dbException(const dbException& other)
    : std::exception(other), errCode(other.errCode), msg(dbCopyText(other.msg)), arg(other.arg),
      text(other.text) {}

dbException& dbException::operator=(const dbException& other) {
    if (this != &other) {
        // The new copy is made before the old message is freed, so msg never points at freed
        // memory in between.
        char* copy = dbCopyText(other.msg);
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
        // what() is noexcept, so a failure while building the text falls back to a fixed string; a
        // code-0 assertion reads "dbException 0".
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
