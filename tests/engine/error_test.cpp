/*
 * Checks, case by case, what reportError writes to stderr for each error class and whether it
 * throws a dbException carrying that class, the argument and the message.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

namespace {

// One call's inputs and its expected outcome: `written` is the exact stderr text, empty when
// nothing may be written.
struct ErrorCase {
    int errClass;
    const char* msg;
    int arg;
    const char* written;
    bool throws;
};

// Each class writes its own text, every one a whole line, and only some of them throw.
TEST(ReportError, WritesTheClassTextAndThrowsForTheThrowingClasses) {
    // Classes 0, 10 and 42 must write nothing and not throw; for class 5 the argument is written
    // as the system's text for that error number.
    const ErrorCase cases[] = {
        {1, "Unexpected token", 7, "Unexpected token in position 7\n", false},
        {2, "Division by zero", 0, "Division by zero\n", true},
        {3, nullptr, 12, "Index 12 is out of range\n", true},
        {4, "Failed to open database monitor", 0, "Failed to open database monitor\n", false},
        {5, "Failed to extend file", 28, "Failed to extend file: No space left on device\n", true},
        {6, nullptr, 4096, "Not enough memory: failed to allocate 4096 bytes\n", true},
        {7, nullptr, 0, "Deadlock is caused by upgrading shared locks to exclusive\n", true},
        {8, nullptr, 0, "Null object reference is accessed\n", true},
        {9, nullptr, 0, "Lock is revoked by some other client\n", true},
        {10, "ignored", 0, "", false},
        {11, "Failed to locate inverse", 0, "Failed to locate inverse\n", false},
        {12, nullptr, 0, "Attempt to modify readonly database\n", true},
        {0, "ignored", 0, "", false},
        {42, "ignored", 0, "", false},
    };
    dbDatabase db;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.errClass);
        // Captured per case, so each comparison sees only this call's output.
        testing::internal::CaptureStderr();
        bool thrown = false;
        try {
            db.reportError(c.errClass, c.msg, c.arg);
        } catch (const dbException& e) {
            thrown = true;
            EXPECT_EQ(e.getErrCode(), c.errClass);
            EXPECT_EQ(e.getArg(), c.arg);
            // With a null message the text comes from the class alone, so only non-null messages
            // are compared.
            if (c.msg != nullptr) {
                EXPECT_STREQ(e.getMsg(), c.msg);
            }
        }
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.written);
        EXPECT_EQ(thrown, c.throws);
    }
}

}  // namespace
