/*
 * Checks that describeFailedRequest turns a failed request's command, body and count of bytes read
 * into an errMsg holding the leading name and an errBuf holding only the bytes read. For login and
 * for employee inserts and updates, errBuf masks the password with asterisks of the same length.
 * Gets and other tables keep their bytes. The name stops at a NUL, a control byte or a byte above
 * 0x7F, and neither field grows past failedRequestKeptBytes.
 */
#include "server/failed_request.h"

#include "records/protocol.h"

#include <gtest/gtest.h>

namespace {

// Takes exactly n bytes, so the zero bytes inside a case's literal are kept instead of ending it.
std::string bytes(const char* text, size_t n) { return std::string(text, n); }

TEST(FailedRequest, KeepsTheReadPartWithPasswordsMasked) {
    const std::string login = bytes("\x26\0\0\0\x39\x30\0\0ADMIN\0RUVAK\0", 20);
    const std::string insert = bytes("Employee\0T1\0Name\0SECRET\0\0", 25);
    const std::string update = bytes("Employee\0\x0C\0\0\0T1\0Name\0SECRET\0\0", 29);
    struct Case {
        const char* what;
        int4 command;
        std::string body;
        int4 read;
        std::string errMsg;
        std::string errBuf;
    } cases[] = {
        {"login", cmdLogin, login, 20, "&", bytes("\x26\0\0\0\x39\x30\0\0ADMIN\0*****\0", 20)},
        {"login read into its password", cmdLogin, login, 16, "&", bytes("\x26\0\0\0\x39\x30\0\0ADMIN\0**", 16)},
        {"employee insert", cmdInsert, insert, 25, "Employee", bytes("Employee\0T1\0Name\0******\0\0", 25)},
        {"employee update", cmdUpdate, update, 29, "Employee",
         bytes("Employee\0\x0C\0\0\0T1\0Name\0******\0\0", 29)},
        {"employee get keeps its bytes", cmdGet, insert, 25, "Employee", insert},
        {"other table", cmdInsert, bytes("Branch\0SECRET\0", 14), 14, "Branch", bytes("Branch\0SECRET\0", 14)},
        {"only the read part", cmdList, bytes("Branch\0\1\0\0\0tail", 15), 7, "Branch", bytes("Branch\0", 7)},
        {"name cut at a control byte", cmdGet, bytes("Bra\nnch\0", 8), 8, "Bra", bytes("Bra\nnch\0", 8)},
        {"name cut at a GBK byte", cmdGet, bytes("Br\xB9\xABx\0", 6), 6, "Br", bytes("Br\xB9\xABx\0", 6)},
        {"body starting with NUL", cmdGet, bytes("\0abc", 4), 4, "", bytes("\0abc", 4)},
        {"empty body", cmdLogout, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first read bytes count: in the "only the read part" case read is 7 of 15, so
        // errBuf stops at the table name and its NUL.
        FailedRequest f = describeFailedRequest(c.command, c.body.data(), (int4)c.body.size(), c.read);
        EXPECT_EQ(f.errMsg, c.errMsg);
        EXPECT_EQ(f.errBuf, c.errBuf);
    }
}

TEST(FailedRequest, NeitherFieldGrowsPastTheCap) {
    // Three times the cap of non-NUL bytes, so both the name search and the kept bytes run past
    // the cap before reaching the closing NUL.
    std::string body(3 * failedRequestKeptBytes, 'A');
    body += '\0';
    FailedRequest f = describeFailedRequest(cmdGet, body.data(), (int4)body.size(), (int4)body.size());
    EXPECT_EQ(f.errMsg.size(), failedRequestKeptBytes);
    EXPECT_EQ(f.errBuf.size(), failedRequestKeptBytes);
}

}  // namespace
