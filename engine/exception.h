// Engine exceptions and internal consistency checks.
#pragma once

#include <exception>
#include <string>

// The codes of dbException (the rule is in engine/engine.h). 1 to 12 are the error
// classes of dbDatabase::reportError (dbDatabase::dbErrorClass); these are the others.
enum dbExceptionCode {
    dbInternalError    = 0,    // an internal consistency check failed (dbAssert)
    dbDatabaseClosing  = 13,   // a lock wait ended: another thread is closing the database
    dbFramingFailure   = 14,   // a connection block could not be framed, sent or received whole
    dbWorkLimitExceeded = 15,  // the thread's armed work meter reached its deadline (engine/work_meter.h)
};

// Thrown by the engine for an error that it does not just report: an internal
// consistency check, an error class of dbDatabase::reportError that throws, a lock
// wait cut short by close, or a framing failure (dbExceptionCode).
class dbException : public std::exception {
  public:
    explicit dbException(int code, const char* msg = nullptr, int arg = 0);
    dbException(const dbException& other);
    dbException& operator=(const dbException& other);
    ~dbException() override;

    int getErrCode() const { return errCode; }
    // The message, or nullptr when the exception carries none.
    const char* getMsg() const { return msg; }
    int getArg() const { return arg; }
    const char* what() const noexcept override;

  private:
    int   errCode;
    char* msg;       // owned copy, or nullptr
    int   arg;
    mutable std::string text;   // what() text, built on demand
};

// Internal check: throws dbException(0) when the condition is false. The location is
// kept only for diagnostics (what()); the exception's message stays empty.
[[noreturn]] void dbThrowAssertion(const char* expr, const char* file, int line);
#define dbAssert(cond) \
    do { if (!(cond)) dbThrowAssertion(#cond, __FILE__, __LINE__); } while (0)

// Fatal check for conditions that only a broken operating-system handle can produce:
// prints "Assertion failed: <expr>, file <file>, line <line>" and aborts the process.
[[noreturn]] void dbFatalAssertion(const char* expr, const char* file, int line);
#define dbFatalAssert(cond, file, line) \
    do { if (!(cond)) dbFatalAssertion(#cond, file, line); } while (0)
