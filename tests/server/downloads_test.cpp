#include "support/server_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using namespace server_test;

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that differ from one file to the next and run past a few send blocks.
std::string fileBytes(size_t n, char seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) {
        bytes[i] = (char)(seed + i * 13);
    }
    return bytes;
}

// The raw reply of a file download: size, then the name and the bytes when there is
// a file.
std::string rawDownload(const std::optional<std::string>& name, const std::string& bytes = "") {
    Payload p;
    p.int32((int4)bytes.size());
    if (name) {
        p.str(name->c_str());
    }
    return p.out + bytes;
}

// Requests a download and reads as many raw bytes as `expected` holds. A login on
// the same connection afterwards shows that it still serves and that nothing more
// was sent.
void expectDownload(TestClient& client, int4 code, const std::string& expected) {
    ASSERT_TRUE(client.send(code));
    std::string got = client.readRaw(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << hex(got.substr(0, 64));
    EXPECT_GT(client.login(), 0);
}

TEST(Downloads, TheClientProgramIsSentRawAndTheConnectionGoesOn) {
    TestServer server;
    std::string program = server.folder() + "/KestoClient.exe";
    struct Case {
        const char* what;
        std::optional<std::string> content;
    } cases[] = {
        {"missing: the size 0 alone", std::nullopt},
        {"empty: the size 0 and the name", ""},
        {"larger than a framed piece", fileBytes(70000, 1)},
        {"larger than a socket takes at once", fileBytes(3 << 20, 5)},
    };
    TestClient client(server.port());   // no login needed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(program);
        if (c.content) {
            writeFile(program, *c.content);
        }
        std::string expected = c.content ? rawDownload("KestoClient.exe", *c.content) : rawDownload(std::nullopt);
        // A stranger's (which the lobby sends), and then one of a client that logged in.
        TestClient stranger(server.port());
        expectDownload(stranger, cmdClientProgram, expected);
        expectDownload(client, cmdClientProgram, expected);
    }
    // A folder of that name is no program.
    std::filesystem::remove(program);
    std::filesystem::create_directory(program);
    expectDownload(client, cmdClientProgram, rawDownload(std::nullopt));
}

TEST(Downloads, TheBackupDownloadSendsTheNewestAutomaticArchive) {
    TestServer server;
    TempFolder elsewhere;
    for (int slot = 0; slot < 7; slot++) {
        writeFile(server.folder() + "/KestoNet" + std::to_string(slot) + ".tbf",
                  fileBytes(9000 + (size_t)slot, (char)slot));
    }
    writeFile(elsewhere.path() + "/KestoNet1.tbf", fileBytes(100, 'e'));
    std::filesystem::remove(server.folder() + "/KestoNet4.tbf");

    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // No backup settings yet: no archive either.
    expectDownload(client, cmdBackupFile, rawDownload(std::nullopt));

    server.transaction([] {
        BackupRecord settings;
        settings.totalBackup = 7;
        addRecord(settings);
    });
    struct Case {
        int1 lastBackup;
        int1 totalBackup;
        std::string path;
        std::optional<std::string> name;   // the archive expected, none for the size 0
        std::string folder;                // where it lies ("" = the database folder)
    } cases[] = {
        {3, 7, "", "KestoNet2.tbf", ""},
        {1, 7, "", "KestoNet0.tbf", ""},
        {0, 7, "", "KestoNet6.tbf", ""},           // the rotation starts again
        {9, 7, "", std::nullopt, ""},              // slot 8: kept fewer slots since
        {5, 7, "", std::nullopt, ""},              // slot 4: its archive is gone
        {2, 7, elsewhere.path(), "KestoNet1.tbf", elsewhere.path()},
        {2, 7, " \t ", "KestoNet1.tbf", ""},       // blank: the database folder
        {0, 0, "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lastBackup) + "/" + std::to_string(c.totalBackup) + " " + c.path);
        server.transaction([&] {
            dbCursor<BackupRecord> settings(dbCursorForUpdate);
            ASSERT_EQ(settings.select(), 1u);
            settings->lastBackup = c.lastBackup;
            settings->totalBackup = c.totalBackup;
            settings->path = c.path.c_str();
            settings.update();
        });
        std::string expected = rawDownload(std::nullopt);
        if (c.name) {
            std::ifstream in((c.folder.empty() ? server.folder() : c.folder) + "/" + *c.name,
                             std::ios::binary);
            expected = rawDownload(c.name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
        expectDownload(client, cmdBackupFile, expected);
    }
}

// A client that hangs up in the middle of a download broke its connection: no request
// failed, so nothing goes into the exception table, and the worker serves on. With one
// worker, the next client is served only once that connection has ended.
TEST(Downloads, AClientThatHangsUpMidDownloadLeavesNoFailedRequest) {
    TestServerOptions options;
    options.maxClient = 1;
    TestServer server(options);
    writeFile(server.folder() + "/KestoClient.exe", fileBytes(32u << 20, 7));
    TestClient leaving(server.port());
    ASSERT_TRUE(leaving.send(cmdClientProgram));
    EXPECT_EQ(leaving.readRaw(4).size(), 4u);
    leaving.close();

    TestClient next(server.port());
    EXPECT_GT(next.login(), 0);
    server.transaction([] { EXPECT_EQ(countRecords<TivraException>(), 0u); });
}

}  // namespace
