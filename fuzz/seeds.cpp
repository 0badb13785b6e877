// Writes the seed corpus of every fuzz target: fuzz_seeds <corpus folder>. The seeds
// are small, well-formed inputs plus a few broken ones near the edges; rerun after a
// wire or file format change and commit the result.
#include "fuzz/seeds.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

bool writeSeed(const std::string& dir, const Seed& seed) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    std::string path = dir + "/" + seed.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) == seed.bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    int written = 0;
    for (const SeedSet& set : allSeeds()) {
        for (const Seed& seed : set.seeds) {
            if (!writeSeed(root + "/" + set.target, seed)) {
                std::fprintf(stderr, "cannot write %s/%s/%s\n", root.c_str(), set.target,
                             seed.name.c_str());
                return 1;
            }
            written++;
        }
    }
    std::printf("%d seeds written under %s\n", written, root.c_str());
    return 0;
}
