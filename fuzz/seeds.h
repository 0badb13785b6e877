// Seed inputs of the fuzz targets, built from the same record writers and fixtures
// that the targets use, so that they stay valid when a format changes.
#pragma once

#include <string>
#include <vector>

struct Seed {
    std::string name;
    std::string bytes;
};

struct SeedSet {
    const char* target;          // corpus folder
    std::vector<Seed> seeds;
};

std::vector<SeedSet> allSeeds();
