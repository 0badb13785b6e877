// Qt's own dialogs of the started KestoClient (the picture dialog's file chooser, the print
// preview's export, the receipt layout's font dialog) speak Chinese.
#include "support/client_process.h"
#include "support/desk_fixture.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using namespace testing_desk;

// The program holds Qt's translation once its main window has opened its local database,
// whatever the machine's locale: the environment of this test is the machine's.
TEST(MainWindowProcess, HoldsQtsChineseTranslation) {
    ClientFolder folder;
    ClientProcess client;
    const std::filesystem::path file = folder.file("TivPropertyClient.tiv");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::error_code error;
    while (client.running() && std::chrono::steady_clock::now() < limit &&
           !(std::filesystem::file_size(file, error) > 0 && !error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(client.running()) << client.output();
    ASSERT_GT(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(server_test::mapsFile(client.pid(), "qtbase_zh_CN.qm"));
    EXPECT_EQ(client.end(), 0) << client.output();
}
