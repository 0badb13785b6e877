// A socket whose peer is a script: what it sends is fixed bytes, what it receives is
// kept. Used where the framing or the server's request loop must meet a peer
// without a network.
#pragma once

#include "engine/socket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// The peer sends exactly the given bytes. Once they are used up a read times out
// (returns short) or, when asked, fails with an error; writes succeed until an
// optional limit, and land in `received` when one is given.
class ScriptedPeer : public socket_t {
  public:
    ScriptedPeer(const uint8_t* bytes, size_t n, bool errorAtEnd, int writesBeforeFailure,
                 std::string* received = nullptr)
        : bytes(bytes), left(n), errorAtEnd(errorAtEnd), writesLeft(writesBeforeFailure),
          received(received) {
        state = ss_open;
    }

    bool exhausted() const { return left == 0; }

    int readData(void* buf, size_t min, size_t max, socket_timeout) override {
        size_t n = std::min(max, left);
        std::memcpy(buf, bytes, n);
        bytes += n;
        left -= n;
        if (n < min && errorAtEnd) {
            return -1;
        }
        return int(n);
    }
    bool writeData(const void* data, size_t size) override {
        if (writesLeft == 0) {
            return false;
        }
        if (writesLeft > 0) {
            writesLeft--;
        }
        if (received != nullptr) {
            received->append(static_cast<const char*>(data), size);
        }
        return true;
    }
    bool readText(char* buf, size_t size, socket_timeout t) override {
        for (size_t i = 0; i < size; i++) {
            if (readData(buf + i, 1, 1, t) != 1) return false;
            if (buf[i] == '\0') return true;
        }
        return false;
    }
    bool writeText(const char* text) override { return writeData(text, std::strlen(text) + 1); }
    bool isValid() override { return true; }
    void errorMessage(char* buf, size_t size) override {
        if (size > 0) buf[0] = '\0';
    }
    socket_t* accept() override { return nullptr; }
    bool abortAccept() override { return false; }
    bool shutdown() override { return true; }
    bool close() override { return true; }
    char* peerAddress() override { return nullptr; }
    int handle() override { return -1; }

  private:
    const uint8_t* bytes;
    size_t left;
    bool errorAtEnd;
    int writesLeft;          // -1: no limit
    std::string* received;   // null: writes are dropped
};
