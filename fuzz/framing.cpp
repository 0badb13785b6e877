// Framing receive: the input (after one byte of settings) is everything a peer sends
// on a connection. The connection receives blocks from it until a receive fails and
// reads each block the way request handlers do.
#include "fuzz/scripted_peer.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include "engine/connection.h"

#include <algorithm>
#include <cstring>

namespace {

// Reads the whole block as a mix of strings and fixed-size values, checking that no
// read leaves it.
void readBlock(WWWconnection& c) {
    const char* base = c.getReplyData();
    const int4 length = c.getReplyLength();
    for (int step = 0; step < 4096 && !c.readOverrun(); step++) {
        int4 at = c.getReadPosition();
        FUZZ_REQUIRE(at >= 0 && at <= length);
        if (at == length) {
            break;
        }
        uint8_t choice = uint8_t(base[at]) % 3;
        if (choice == 0) {
            const char* text = c.readString();
            FUZZ_REQUIRE(text >= base && text <= base + length);
            FUZZ_REQUIRE(text + std::strlen(text) <= base + length);
        } else {
            char value[9];
            nat4 n = choice == 1 ? 4 : nat4(uint8_t(base[at]) % 10);
            n = std::min<nat4>(n, sizeof value);
            nat4 got = c.readBytes(value, n);
            FUZZ_REQUIRE(got == n || (got == 0 && c.readOverrun()));
        }
    }
    FUZZ_REQUIRE(c.getReadPosition() <= length);
    // Past the end everything reads as empty and marks the overrun.
    c.setReadPosition(length);
    FUZZ_REQUIRE(*c.readString() == '\0');
    FUZZ_REQUIRE(c.readOverrun());
}

} // namespace

int fuzzFraming(const uint8_t* data, size_t size) {
    static const int4 caps[] = {WWWconnection::defaultMaxBlockLength, 0, 1, 7, 4096,
                                WWWconnection::pieceSize, WWWconnection::pieceSize + 1, 200000};
    FuzzInput in(data, size);
    uint8_t settings = in.byte();
    bool errorAtEnd = (settings & 1) != 0;
    int writeLimit = (settings & 2) != 0 ? settings >> 5 : -1;
    int4 cap = caps[(settings >> 2) & 7];

    ScriptedPeer peer(in.rest(), in.remaining(), errorAtEnd, writeLimit);
    WWWconnection c;
    c.setSocket(&peer);
    c.setMaxBlockLength(cap);
    for (int round = 0; round < 64; round++) {
        bool received = c.receiveReply();
        int4 length = c.getReplyLength();
        FUZZ_REQUIRE(length >= 0 && nat4(length) <= c.getReplyCapacity());
        FUZZ_REQUIRE(c.getReplyData()[length] == '\0');
        FUZZ_REQUIRE(c.getReadPosition() == 0 && !c.readOverrun());
        if (!received) {
            // The made-up reply that a caller reads as a refusal.
            int4 status = 0;
            c.readBytes(&status, 4);
            FUZZ_REQUIRE(status == -2);
            FUZZ_REQUIRE(std::strcmp(c.readString(), "Server disconnected.") == 0);
            break;
        }
        FUZZ_REQUIRE(length >= 1 && length <= cap);
        readBlock(c);
    }
    c.setSocket(nullptr);
    return 0;
}
