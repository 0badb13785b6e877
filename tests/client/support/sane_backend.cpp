#include "support/sane_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_desk {

namespace {

struct Folder {
    std::filesystem::path dir;
    Folder() {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "kesto_sane_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder");
        dir = pattern;
        std::ofstream(dir / "dll.conf") << "test\n";
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const std::filesystem::path& configDir() {
    static Folder folder;
    return folder.dir;
}

}  // namespace

SaneTestBackend::SaneTestBackend(const std::string& extra, bool onlyTwentyFiveDpi) {
    std::ofstream(configDir() / "test.conf", std::ios::binary | std::ios::trunc)
        << std::string("mode Color\n"
                       "resolution 25\n"
                       "test-picture \"Color pattern\"\n")
        << (onlyTwentyFiveDpi ? "resolution_min 25.0\n"
                                "resolution_max 25.0\n"
                              : "")
        << extra;
}

}  // namespace testing_desk
