// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A property of the code under test that an input broke: abort, so that libFuzzer
// keeps the input and the corpus replay fails.
#define FUZZ_REQUIRE(cond)                                                        \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond,     \
                         __FILE__, __LINE__);                                     \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

// A folder of the process's own, removed at exit.
const std::string& fuzzScratchDir();

// A block as a connection sends it: its length (int32, low byte first), then its bytes.
inline std::string framedBlock(const std::string& payload) {
    std::string length(4, '\0');
    for (int i = 0; i < 4; i++) length[i] = char(uint32_t(payload.size()) >> (8 * i));
    return length + payload;
}

// KESTO_FUZZ_VERBOSE set: the targets say what each input did (to check seeds).
inline bool fuzzVerbose() {
    static const bool verbose = std::getenv("KESTO_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

// Takes values from the front of an input; past its end everything reads as 0.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // Multi-byte values read low byte first. (Two reads in one expression would run in an
    // order of the compiler's choosing, and the fuzz build and the replay could differ.)
    uint16_t u16() {
        uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    uint64_t u64() {
        uint64_t low = u32();
        return low | uint64_t(u32()) << 32;
    }
    // Up to n bytes; fewer at the end of the input.
    size_t take(void* dst, size_t n) {
        size_t k = n < remaining() ? n : remaining();
        std::memcpy(dst, data + pos, k);
        pos += k;
        return k;
    }
    const uint8_t* rest() const { return data + pos; }
    size_t remaining() const { return size - pos; }
    bool empty() const { return pos >= size; }

  private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};
