// tivraBuffer: an arena of string blocks for the texts that a program puts into
// records itself (what an edit window takes from its controls, the identifiers that
// the server's insert rules generate). A record's string fields only point to text;
// the arena keeps that text alive until reset or destruction.
#pragma once

#include <cstddef>

struct TivBlock {
    char*     chars;   // owned
    int       size;
    TivBlock* next;    // null at the end of the chain
};

class tivraBuffer {
  public:
    static constexpr int firstBlockSize = 512;

    tivraBuffer();
    ~tivraBuffer();
    tivraBuffer(const tivraBuffer&) = delete;
    tivraBuffer& operator=(const tivraBuffer&) = delete;

    // A copy of text that stays valid until reset or destruction. A null or empty
    // text gives one shared empty string and stores nothing.
    const char* add(const char* text);
    // Starts again at the first block; the blocks stay allocated for reuse, so
    // later strings overwrite earlier ones.
    void reset();

    // For tests and diagnostics.
    const TivBlock* firstBlock() const { return first; }
    const TivBlock* currentBlock() const { return current; }
    int usedBytes() const { return used; }

  private:
    int       used;      // bytes used in the current block
    TivBlock* first;
    TivBlock* current;
};
