/*
 * Checks that the login registry keeps one row per connection and gives rows serial numbers in the
 * order they are added. It also checks that a connection logging in again gets its row replaced,
 * and that the listener hears of each change only while it is set.
 */
#include "server/logins.h"

#include <gtest/gtest.h>

namespace {

struct Recorder : LoginListener {
    std::vector<std::string> events;
    void loginAdded(const LoginRow& row) override {
        events.push_back("+" + row.name + "#" + std::to_string(row.serial));
    }
    void loginRemoved(const LoginRow& row) override {
        events.push_back("-" + row.name + "#" + std::to_string(row.serial));
    }
};

LoginRow row(const void* connection, const std::string& name) {
    LoginRow r;
    r.connection = connection;
    r.name = name;
    return r;
}

TEST(LoginRegistry, OneRowPerConnectionInLoginOrder) {
    LoginRegistry registry;
    Recorder recorder;
    registry.setListener(&recorder);
    int a = 0, b = 0;
    registry.add(row(&a, "A"));
    registry.add(row(&b, "B"));
    registry.add(row(&a, "A2"));      // the same connection again: its row moves
    // The recorder's address was never added as a connection, so nothing is removed and no event
    // is recorded.
    EXPECT_FALSE(registry.remove(&recorder));
    EXPECT_TRUE(registry.remove(&b));
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"+A#1", "+B#2", "-A#1", "+A2#3", "-B#2"}));
    std::vector<LoginRow> rows = registry.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "A2");
    // With no listener set, the removal below adds no event.
    registry.setListener(nullptr);
    registry.remove(&a);
    EXPECT_EQ(recorder.events.size(), 5u);
    EXPECT_EQ(registry.count(), 0u);
}

}  // namespace
