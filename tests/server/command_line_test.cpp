#include "support/server_support.h"

#include "server/command_line.h"
#include "server/upgrade.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace server_test;

ParsedCommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "KestoServer");
    return parseCommandLine((int)args.size(), args.data());
}

TEST(CommandLine, TakesTheClientsAndTheCompanyNameAndRefusesAnythingElse) {
    ParsedCommandLine both = parse({"--clients", "4", "--company=公司"});
    EXPECT_EQ(both.error, "");
    EXPECT_EQ(both.settings.maxClient, 4);
    EXPECT_EQ(both.settings.company, std::string("\xB9\xAB\xCB\xBE"));   // GBK

    ParsedCommandLine none = parse({});
    EXPECT_EQ(none.error, "");
    EXPECT_FALSE(none.settings.maxClient);
    EXPECT_FALSE(none.settings.company);
    EXPECT_TRUE(parse({"--help"}).help);

    struct Refused {
        std::vector<const char*> args;
        const char* says;
    } refused[] = {
        {{"--clients", "0"}, "--clients takes a whole number from 1 to 1000"},
        {{"--clients=1001"}, "--clients takes a whole number from 1 to 1000"},
        {{"--clients", "3x"}, "--clients takes a whole number"},
        {{"--clients"}, "--clients needs a value"},
        {{"--company", ""}, "--company needs the shop's name"},
        {{"--company", "   "}, "--company needs the shop's name, not only spaces"},
        {{"--company=\t \xE3\x80\x80"}, "--company needs the shop's name, not only spaces"},   // U+3000
        {{"--company", "Shop \xF0\x9F\x98\x80"}, "cannot be stored"},   // an emoji: no GBK
        {{"--company", "\xC3"}, "cannot be stored"},                     // not UTF-8
        {{"--port", "80"}, "unknown option \"--port\""},
        {{"data"}, "unknown option \"data\""},
    };
    for (const Refused& r : refused) {
        ParsedCommandLine parsed = parse(r.args);
        EXPECT_NE(parsed.error.find(r.says), std::string::npos) << r.args[0] << ": " << parsed.error;
    }
    std::string longName(longestCompanyName + 1, 'X');
    EXPECT_NE(parse({"--company", longName.c_str()}).error.find("too long"), std::string::npos);
}

// What start-up stores: the clients in the settings (or in a new database's defaults),
// the name into the one AboutConfig record, made at the newest level where there is none,
// so that no upgrade step runs on data made by this server.
TEST(CommandLine, StartUpStoresWhatItSets) {
    struct Case {
        const char* what;
        bool newDatabase;
        std::optional<int2> level;   // the AboutConfig record before, if any
    } cases[] = {
        {"new database", true, std::nullopt},
        {"database without AboutConfig", false, std::nullopt},
        {"database at level 3, whose steps run", false, int2(3)},
        {"database at the newest level", false, int2(newestDataLevel)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase database(!c.newDatabase);
        database.transaction([&] {
            if (c.level) addAboutConfig("Old name", *c.level);
        });
        CommandLineSettings commandLine{.maxClient = 5, .company = std::string("\xB9\xAB\xCB\xBE")};
        int4 settled = 0;
        StartUpSettings startUp =
            startUpDatabase({}, commandLine, [&](const StartUpSettings& s) { settled = s.settings.maxClient; });
        EXPECT_EQ(settled, 5);
        EXPECT_EQ(startUp.newDatabase, c.newDatabase);
        database.transaction([&] {
            ASSERT_EQ(countRecords<ServerSetup>(), 1u);
            dbCursor<ServerSetup> setup;
            setup.select();
            EXPECT_EQ(setup->maxClient, 5);
            ASSERT_EQ(countRecords<AboutConfig>(), 1u);
            dbCursor<AboutConfig> about;
            about.select();
            EXPECT_STREQ(about->regName, "\xB9\xAB\xCB\xBE");
            EXPECT_EQ(about->version, newestDataLevel);
            // No step 3 ran: a new record starts at the newest level.
            EXPECT_EQ(countRecords<FPosSetup>(), 0u);
        });
    }
    // Without options nothing of either changes.
    TestDatabase database;
    database.transaction([] { addAboutConfig("Kept", newestDataLevel); });
    startUpDatabase({}, {}, [](const StartUpSettings&) {});
    database.transaction([] {
        dbCursor<ServerSetup> setup;
        setup.select();
        EXPECT_EQ(setup->maxClient, defaultMaxClient);
        dbCursor<AboutConfig> about;
        about.select();
        EXPECT_STREQ(about->regName, "Kept");
    });
}

// KestoServer started on a folder with options and with its error stream in `log`, its
// sanitizer reports going to `reports`; its pid.
pid_t startServer(const std::string& folder, const std::string& log, std::vector<std::string> args,
                  const SanitizerLogs& reports) {
    std::string program = serverProgram();
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = reports.environment();
    std::vector<char*> envp = environmentPointers(environment);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (chdir(folder.c_str()) != 0 || fd < 0 || dup2(fd, 2) < 0) _exit(120);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real program: the options reach the database and the clients (the company name in
// the login reply, the number of clients in the log), and a refused option ends it at
// once with its message, before any database is made.
TEST(KestoServerProcess, TheCommandLineSetsTheClientsAndTheCompanyName) {
    ServerProcess prepared;
    std::string folder = prepared.folder();
    EXPECT_EQ(prepared.close(), 0);
    std::string log = folder + "/options.log";
    SanitizerLogs reports;
    pid_t server = startServer(folder, log, {"--clients", "3", "--company", "公司"}, reports);
    int port = 0;
    for (int i = 0; i < 6000 && port == 0; i++) {
        std::this_thread::sleep_for(10ms);
        port = listenedPortInLog(fileText(log));
    }
    ASSERT_GT(port, 0) << fileText(log);
    TestClient client(port);
    Reply reply = client.request(cmdLogin, loginPayload(adminId, defaultAdminPassword));
    ASSERT_TRUE(reply.received);
    std::string tail = std::string("\xB9\xAB\xCB\xBE", 5);
    ASSERT_GE(reply.bytes.size(), tail.size());
    EXPECT_EQ(hex(reply.bytes.substr(reply.bytes.size() - tail.size())), hex(tail));
    EXPECT_NE(fileText(log).find("最多支援 3 个客户端同一时间连线."), std::string::npos);
    // Ended as its window's close ends it.
    kill(server, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    reports.checkEnd("KestoServer", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                     "its error stream:\n" + fileText(log));

    struct Refused {
        const char* name;
        const char* says;
    } refusedNames[] = {
        {"Shop \xF0\x9F\x98\x80", "the company name cannot be stored"},
        {"   ", "--company needs the shop's name"},
    };
    for (const Refused& r : refusedNames) {
        SCOPED_TRACE(r.says);
        TempFolder empty;
        std::string refusedLog = empty.path() + "/refused.log";
        SanitizerLogs refusedReports;
        pid_t refused = startServer(empty.path(), refusedLog, {"--company", r.name}, refusedReports);
        // A server that took the name would serve on: it is not waited for without end.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        bool ended = false;
        while (!(ended = waitpid(refused, &status, WNOHANG) == refused) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (!ended) {
            kill(refused, SIGKILL);
            waitpid(refused, &status, 0);
            ADD_FAILURE() << "KestoServer took the name and ran on:\n" << fileText(refusedLog);
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        refusedReports.check();
        EXPECT_NE(fileText(refusedLog).find(r.says), std::string::npos) << fileText(refusedLog);
        EXPECT_FALSE(std::ifstream(empty.path() + "/KestoNet.tiv").good());
    }
}

}  // namespace
