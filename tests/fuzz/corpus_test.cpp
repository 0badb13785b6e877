// Replays the stored corpus of every fuzz target, regression inputs included, through
// the plain build: each input must run to its end without a fault.
#include "fuzz/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Test names and messages show the target by its name.
void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

namespace {

std::vector<fs::path> corpusFiles(const char* target) {
    std::vector<fs::path> files;
    fs::path dir = fs::path(KESTO_FUZZ_CORPUS_DIR) / target;
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplay, EveryInputRunsClean) {
    const FuzzTarget& target = GetParam();
    std::vector<fs::path> files = corpusFiles(target.name);
    ASSERT_FALSE(files.empty()) << "no corpus for " << target.name;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::vector<uint8_t> input = readAll(file);
        EXPECT_EQ(target.entry(input.data(), input.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         testing::ValuesIn(fuzzTargets, fuzzTargets + fuzzTargetCount),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
