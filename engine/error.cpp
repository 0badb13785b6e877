#include "engine/database.h"

#include <cstdio>
#include <cstring>

// The error handler. Each class writes its own line to stderr; the classes that a
// caller cannot just carry on from then throw dbException (class, message, argument).
// The lines are the system's own, each with its line end: a server that refuses request
// after request writes one of them each time, and they must not run together.
void dbDatabase::reportError(int errClass, const char* msg, int arg) {
    reportErrorWithoutDatabase(errClass, msg, arg);
}

void dbDatabase::reportErrorWithoutDatabase(int errClass, const char* msg, int arg) {
    const char* text = msg != nullptr ? msg : "";
    bool raise = true;
    switch (errClass) {
      case QueryError:
        std::fprintf(stderr, "%s in position %d\n", text, arg);
        raise = false;
        break;
      case ArithmeticError:
        std::fprintf(stderr, "%s\n", text);
        break;
      case IndexOutOfRangeError:
        std::fprintf(stderr, "Index %d is out of range\n", arg);
        break;
      case DatabaseOpenError:
        std::fprintf(stderr, "%s\n", text);
        raise = false;
        break;
      case FileError: {
        char buf[257];
        const char* reason = strerror_r(arg, buf, sizeof buf);
        std::fprintf(stderr, "%s: %.256s\n", text, reason);
        break;
      }
      case OutOfMemoryError:
        std::fprintf(stderr, "Not enough memory: failed to allocate %d bytes\n", arg);
        break;
      case Deadlock:
        std::fputs("Deadlock is caused by upgrading shared locks to exclusive\n", stderr);
        break;
      case NullReferenceError:
        std::fputs("Null object reference is accessed\n", stderr);
        break;
      case LockRevoked:
        std::fputs("Lock is revoked by some other client\n", stderr);
        break;
      case InconsistentInverseReference:
        std::fprintf(stderr, "%s\n", text);
        raise = false;
        break;
      case DatabaseReadOnly:
        std::fputs("Attempt to modify readonly database\n", stderr);
        break;
      default:
        raise = false;
        break;
    }
    std::fflush(stderr);
    if (raise) {
        throw dbException(errClass, msg, arg);
    }
}
