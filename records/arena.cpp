#include "records/arena.h"

#include "engine/exception.h"

#include <climits>
#include <cstring>

namespace {
const char sharedEmpty[1] = {0};

TivBlock* newBlock(size_t size) {
    if (size > INT_MAX) {
        throw dbException(0, "text too long for the string arena");
    }
    return new TivBlock{new char[size], (int)size, nullptr};
}
}  // namespace

tivraBuffer::tivraBuffer() : used(0), first(newBlock(firstBlockSize)), current(first) {}

tivraBuffer::~tivraBuffer() {
    for (TivBlock* b = first; b != nullptr;) {
        TivBlock* next = b->next;
        delete[] b->chars;
        delete b;
        b = next;
    }
}

const char* tivraBuffer::add(const char* text) {
    if (text == nullptr || *text == '\0') {
        return sharedEmpty;
    }
    size_t n = std::strlen(text);
    // A text always leaves at least one byte of its block free. A new block is sized
    // for the text at the current fill mark, where the text then goes.
    while (n + (size_t)used + 1 >= (size_t)current->size) {
        if (current->next != nullptr) {
            current = current->next;
            used = 0;
        } else {
            current->next = newBlock(n + (size_t)used + 2);
            current = current->next;
        }
    }
    char* copy = current->chars + used;
    std::memcpy(copy, text, n + 1);
    used += (int)(n + 1);
    return copy;
}

void tivraBuffer::reset() {
    current = first;
    used = 0;
}
