#include "engine/connection.h"

#include "engine/exception.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

const char acknowledgement = 1;

void encodeInt(char* dst, int4 value) {
    nat4 v = nat4(value);
    for (int i = 0; i < 4; i++) {
        dst[i] = char(v >> (8 * i));
    }
}

int4 decodeInt(const char* src) {
    nat4 v = 0;
    for (int i = 0; i < 4; i++) {
        v |= nat4(nat1(src[i])) << (8 * i);
    }
    return int4(v);
}

// Makes room for n bytes at mark: when mark + n reaches the capacity, the capacity
// doubles (or becomes mark + n when doubling is not enough) and the first keep bytes
// move to the new block. The block always has one byte more than its capacity.
char* grow(std::unique_ptr<char[]>& buf, nat4& capacity, size_t mark, size_t n, size_t keep) {
    size_t need = mark + n;
    if (need > size_t(INT32_MAX)) {
        throw dbException(dbFramingFailure);   // no block of the protocol can be this long
    }
    if (need >= capacity) {
        size_t newCapacity = size_t(capacity) * 2;
        if (newCapacity <= need || newCapacity > size_t(INT32_MAX)) {
            newCapacity = need;
        }
        std::unique_ptr<char[]> block(new char[newCapacity + 1]);
        std::memcpy(block.get(), buf.get(), std::min(keep, need));
        buf = std::move(block);
        capacity = nat4(newCapacity);
    }
    return buf.get();
}

} // namespace

WWWconnection::WWWconnection()
    : inBuf(new char[initialBufferSize + 1]()), outBuf(new char[initialBufferSize + 1]()) {}

WWWconnection::~WWWconnection() = default;

void WWWconnection::reset() {
    outLength = 0;
    // A request without a body must not find the previous request's bytes to read.
    endIncoming(0);
}

void WWWconnection::endIncoming(int4 length) {
    inLength = length;
    inBuf[length] = '\0';
    readPos = 0;
    overrun = false;
}

char* WWWconnection::reserveRequest(nat4 n) {
    char* buf = grow(outBuf, outCapacity, size_t(outLength), n, size_t(outLength));
    outLength += int4(n);
    return buf;
}

void WWWconnection::appendBytes(const void* data, int4 n) {
    if (n <= 0) {
        return;
    }
    int4 mark = outLength;
    char* buf = reserveRequest(nat4(n));
    std::memcpy(buf + mark, data, size_t(n));
}

void WWWconnection::appendString(const char* text) {
    if (text == nullptr) {
        text = "";
    }
    appendBytes(text, int4(std::strlen(text) + 1));
}

char* WWWconnection::reserveReply(nat4 n) {
    char* buf = grow(inBuf, inCapacity, size_t(readPos), n, size_t(std::max(readPos, inLength)));
    readPos += int4(n);
    if (readPos > inLength) {
        inLength = readPos;
        inBuf[inLength] = '\0';
    }
    return buf;
}

bool WWWconnection::readExact(void* data, int4 n) {
    if (sock == nullptr || n < 0) {
        return false;
    }
    socket_timeout wait = readTimeout;
    if (blockDeadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(blockDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (wait.isForever() || left < wait.duration()) {
            wait = socket_timeout(left);
        }
    }
    return sock->readData(data, size_t(n), size_t(n), wait) == n;
}

void WWWconnection::writeBlock(const void* data, int4 n) {
    if (sock == nullptr || n < 0) {
        throw dbException(dbFramingFailure);
    }
    const char* src = static_cast<const char*>(data);
    if (n <= pieceSize) {
        if (!sock->writeData(src, size_t(n))) {
            throw dbException(dbFramingFailure);
        }
        return;
    }
    for (int4 sent = 0; sent < n;) {
        int4 piece = std::min(n - sent, pieceSize);
        char ack;
        if (!sock->writeData(src + sent, size_t(piece)) || !readExact(&ack, 1)) {
            throw dbException(dbFramingFailure);
        }
        sent += piece;
    }
}

// Receives a block of n bytes: at once when n is at most pieceSize, else piece by
// piece, acknowledging each. place(received, piece) gives where the next piece goes.
template <class Place>
bool WWWconnection::readPieces(int4 n, Place place) {
    if (n <= pieceSize) {
        return readExact(place(0, n), n);
    }
    for (int4 received = 0; received < n;) {
        int4 piece = std::min(n - received, pieceSize);
        if (!readExact(place(received, piece), piece) || !sock->writeData(&acknowledgement, 1)) {
            return false;
        }
        received += piece;
    }
    return true;
}

void WWWconnection::readBlock(void* data, int4 n) {
    char* dst = static_cast<char*>(data);
    if (n < 0 || !readPieces(n, [dst](int4 received, int4) { return dst + received; })) {
        throw dbException(dbFramingFailure);
    }
}

// Receives one block into the incoming buffer. The length comes from the peer, so it
// is checked before anything is allocated, and the buffer grows one piece at a time as
// the bytes arrive: a peer that announces a large block and sends little costs little.
bool WWWconnection::receiveBlock() {
    struct Deadline {
        WWWconnection& c;
        ~Deadline() { c.blockDeadline = std::chrono::steady_clock::time_point::max(); }
    } deadline{*this};
    if (!blockTimeout.isForever()) {
        blockDeadline = std::chrono::steady_clock::now() + blockTimeout.duration();
    }
    char header[4];
    readBlock(header, 4);
    int4 n = decodeInt(header);
    if (n < 1 || n > maxBlockLength) {
        return false;
    }
    auto growForPiece = [this](int4 received, int4 piece) {
        return grow(inBuf, inCapacity, size_t(received), size_t(piece), size_t(received)) + received;
    };
    if (!readPieces(n, growForPiece)) {
        return false;
    }
    endIncoming(n);
    return true;
}

void WWWconnection::makeFailureReply() {
    // The capacity never drops below initialBufferSize, so the made-up reply fits.
    encodeInt(inBuf.get(), failedReplyStatus);
    std::memcpy(inBuf.get() + 4, failedReplyText, sizeof failedReplyText);
    endIncoming(int4(4 + sizeof failedReplyText));
}

bool WWWconnection::receiveReply() {
    endIncoming(0);
    bool received = false;
    try {
        received = sock != nullptr && receiveBlock();
    } catch (const dbException&) {
    } catch (const std::bad_alloc&) {
    }
    if (!received) {
        makeFailureReply();
    }
    return received;
}

bool WWWconnection::flush() {
    if (outLength == 0) {
        return true;
    }
    try {
        char header[4];
        encodeInt(header, outLength);
        writeBlock(header, 4);
        writeBlock(outBuf.get(), outLength);
    } catch (const dbException&) {
        return false;
    }
    outLength = 0;
    return true;
}

bool WWWconnection::sendRequest(int4 cmd) {
    try {
        char code[4];
        encodeInt(code, cmd);
        writeBlock(code, 4);
    } catch (const dbException&) {
        return false;
    }
    return flush();
}

nat4 WWWconnection::readBytes(void* dst, nat4 n) {
    if (n > nat4(inLength - readPos)) {
        overrun = true;
        std::memset(dst, 0, n);
        readPos = inLength;
        return 0;
    }
    std::memcpy(dst, inBuf.get() + readPos, n);
    readPos += int4(n);
    return n;
}

char* WWWconnection::readString() {
    char* end = inBuf.get() + inLength;     // always a NUL
    if (readPos >= inLength) {
        overrun = true;
        return end;
    }
    char* text = inBuf.get() + readPos;
    size_t left = size_t(inLength - readPos);
    size_t len = strnlen(text, left);
    if (len == left) {
        // The text runs to the end of the block without its NUL.
        overrun = true;
        readPos = inLength;
        return end;
    }
    readPos += int4(len + 1);
    return text;
}
