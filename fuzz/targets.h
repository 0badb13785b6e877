// Fuzz targets: one entry function per kind of outside input. Each takes one input,
// runs it through the code under test and returns 0; a fault shows as a crash or a
// sanitizer report. libFuzzer calls them through fuzz/libfuzzer_main.cpp (one program
// per target, clang only); the test suite replays every stored corpus file through
// them with the plain build.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes a peer sends on a connection, received and read as blocks.
int fuzzFraming(const uint8_t* data, size_t size);
// One received block read by one of the record wire readers (first byte picks it).
int fuzzWireReaders(const uint8_t* data, size_t size);
// A query text (and the parameter values it binds) compiled for a fixture table and
// evaluated over its records.
int fuzzQuery(const uint8_t* data, size_t size);
// A fixture database file with the input's patches applied, opened and read whole.
int fuzzDatabaseOpen(const uint8_t* data, size_t size);
// The same mutated files given to the database inspector's check.
int fuzzCheck(const uint8_t* data, size_t size);
// A backup archive with its volumes, verified, extracted and restored.
int fuzzBackupArchive(const uint8_t* data, size_t size);
// One request on a logged-in connection of the server's request loop, against a
// fixture database (see fuzz/request.h for the input's form).
int fuzzRequest(const uint8_t* data, size_t size);

struct FuzzTarget {
    const char* name;          // also the folder of its corpus under fuzz/corpus/
    int (*entry)(const uint8_t* data, size_t size);
};

// Every target, for the corpus replay.
extern const FuzzTarget fuzzTargets[];
extern const size_t fuzzTargetCount;
