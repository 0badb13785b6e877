// tivdb check on mutated files: the consistency check of a file image that nobody has
// open, and the check of every index against its table, report problems as lines and
// never crash, however the file is damaged.
#include "engine/check.h"
#include "fuzz/fixture.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

int fuzzCheck(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image = mutatedImage(data, size);
    std::vector<std::string> problems = dbCheckImageAndIndexes(image.data(), image.size());
    // An untouched fixture is clean; what is reported is text.
    FUZZ_REQUIRE(size > 0 || problems.empty());
    for (const std::string& p : problems) FUZZ_REQUIRE(!p.empty());
    if (fuzzVerbose()) std::fprintf(stderr, "check: %zu problems%s%s\n", problems.size(),
                                    problems.empty() ? "" : ", first: ", problems.empty() ? "" : problems[0].c_str());
    return 0;
}
