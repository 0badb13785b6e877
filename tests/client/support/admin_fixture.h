// What the tests of the administration windows share: replies as the server sends them,
// the logged-in employee, and a window's connection to a fake server.
#pragma once

#include "client/session/client_globals.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/fake_server.h"

#include <QImage>

#include <gtest/gtest.h>

#include <string>

namespace testing_admin {

using testing_desk::Answer;
using testing_desk::int32Bytes;
using testing_desk::typeText;

// A string item as it travels.
inline std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// A picture of one colour.
inline QImage filled(int width, int height, QColor colour) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

// The reader of the tests: employee 41 "我".
constexpr int4 self = 41;
inline void logInAsSelf() {
    currentEmployee = Owned<Employee>();
    currentEmployee->oid = self;
    currentEmployeeName = QStringLiteral("我");
}

// A get reply: replyOk and the record.
template <class T>
std::string recordReply(const T& record, void (*write)(const T&, WireWriter&)) {
    BufferWireWriter out;
    out.int32(replyOk);
    write(record, out);
    return out.out;
}

// The refusal of a delete of the employee `id`, which says why and what to do instead.
inline QString keptEmployeeText(const QString& id) {
    return "无法删除编号 '" + id +
           "'\n找换, 外币调整, 信息, 客户或外币的记录仍记着这员工时, 员工不能删除; "
           "正在登入的员工, 自己和最后一个有 \"員工管理\" 及 \"登入系統\" 权限的员工也不能删除.\n"
           "要停止这员工登入, 请按 [更改 F3] 取消 \"登入系統\" 权限.";
}

// The record in a request after the name and `skip` bytes of arguments.
template <class T>
Owned<T> sentRecord(const testing_desk::RecordedRequest& request, size_t skip,
                    void (*read)(T&, WireReader&)) {
    std::string tail = request.payload.substr(request.name().size() + 1 + skip);
    Reply reply(Reply::Outcome::received, tail.data(), tail.size());
    return reply.record(read);
}

// The dialog that a modal script's step was given, as its class.
template <class Dialog>
Dialog& as(QWidget& dialog) {
    auto* form = qobject_cast<Dialog*>(&dialog);
    EXPECT_NE(form, nullptr);
    return *form;
}

// A counter PC: its folder, platform, a fake server and the connection to it.
struct Counter {
    Counter() {
        logInAsSelf();
        EXPECT_TRUE(connection.connect(server.address()));
    }
    size_t sent() const { return server.requests().size(); }
    testing_desk::RecordedRequest last() const { return server.requests().back(); }

    testing_desk::ClientFolder folder;
    testing_desk::DeskPlatform platform;
    testing_desk::FakeServer server;
    ServerConnection connection;
};

}  // namespace testing_admin
