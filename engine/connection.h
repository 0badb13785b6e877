// One connection's outgoing and incoming buffers over a connected socket, and the
// framing of the blocks that travel between KestoClient and KestoServer.
//
// Wire form (all integers 32-bit little-endian):
//   request  = command code, then the payload as a block when it is not empty
//   reply    = the reply payload as a block, when the handler wrote one
//   block    = int32 length n (n >= 1), then n bytes; blocks above 65536 bytes travel in
//              65536-byte pieces, and after every piece (the last one too) the receiver
//              sends one byte of value 1, which the sender waits for before going on.
//
// The client builds a request with the appends and sends it with sendRequest; the
// server uses the same object the other way round (receiveReply for the request body,
// appends and flush for the reply).
//
// Reading. After receiveReply, readBytes and readString take values in order from the
// block. They never read past it: a read that does not fit yields zeros or "" and
// marks the read as overrun, so that a handler can refuse a short or malformed request
// (readOverrun()). Strings are returned in place: they stay valid until the next
// receive on this connection.
//
// Failures. A failed receive (short block, time-out, closed connection, a length below
// 1 or above the cap) returns false and leaves a made-up reply in the buffer: the int32
// -2 followed by "Server disconnected.", so a caller that only reads the status sees a
// refusal. A failed send returns false and keeps the outgoing payload; the owner empties
// it (reset) before it sends over a new socket. The stream is out of step after any
// failure: the owner drops the socket.
#pragma once

#include "engine/socket.h"
#include "engine/stdtp.h"

#include <chrono>
#include <memory>
#include <string>

class WWWconnection {
  public:
    // Blocks above this travel in pieces, each acknowledged.
    static constexpr int4 pieceSize = 65536;
    static constexpr nat4 initialBufferSize = 4096;
    // The longest block a peer may announce, far above any request or reply of the
    // system; a longer length fails the receive before anything is allocated.
    static constexpr int4 defaultMaxBlockLength = 64 * 1024 * 1024;
    // Every exact read (length, block, piece, acknowledgement) waits at most this long,
    // counted from the start of that read.
    static constexpr socket_timeout defaultReadTimeout = std::chrono::seconds(180);
    // The reply that a failed receive leaves in the incoming buffer: this int32 status,
    // then this text (records/protocol.h names them replyFailed and disconnectedText).
    static constexpr int4 failedReplyStatus = -2;
    static constexpr char failedReplyText[] = "Server disconnected.";

    WWWconnection();
    ~WWWconnection();
    WWWconnection(const WWWconnection&) = delete;
    WWWconnection& operator=(const WWWconnection&) = delete;

    // The owner's value (the server keeps the logged-in employee's oid here).
    void* getUserData() const { return userData; }
    void setUserData(void* data) { userData = data; }
    // The connected socket; the connection neither creates nor deletes it.
    socket_t* getSocket() const { return sock; }
    void setSocket(socket_t* s) { sock = s; }
    // The peer's dotted address (kept as a copy), or null when none is set.
    const char* getPeerAddress() const { return peerAddress.empty() ? nullptr : peerAddress.c_str(); }
    void setPeerAddress(const char* address) { peerAddress = address != nullptr ? address : ""; }

    // Empties the outgoing payload and the incoming block.
    void reset();

    void appendBytes(const void* data, int4 n);
    void appendString(const char* text);
    // Makes room for n more outgoing bytes, counts them as appended and returns the
    // buffer; the caller writes them at the old outgoing length.
    char* reserveRequest(nat4 n);

    // Sends the command code, then the payload (if any). False on any failure.
    bool sendRequest(int4 cmd);
    // Sends the payload as one block when there is one; clears it on success.
    bool flush();
    // Receives one block whole; on failure leaves the -2 "Server disconnected." reply.
    bool receiveReply();
    // Makes room for n bytes at the read position, which it advances by n, and makes
    // them part of the incoming block; returns the buffer (the caller writes at the
    // old read position).
    char* reserveReply(nat4 n);

    // Copies n bytes at the read position; on overrun zero-fills dst and returns 0.
    nat4 readBytes(void* dst, nat4 n);
    // The NUL-terminated text at the read position, in place; "" on overrun (no NUL
    // left in the block).
    char* readString();
    // True when a read since the last receive (or reset) ran past the block.
    bool readOverrun() const { return overrun; }
    // For readers that take values from the block directly (getReplyData): their read
    // ran past the block.
    void markReadOverrun() { overrun = true; }

    // Framing primitives; writeBlock and readBlock throw dbException(dbFramingFailure)
    // on failure (so do the appends, for a payload beyond any block's length).
    void writeBlock(const void* data, int4 n);
    void readBlock(void* data, int4 n);
    bool readExact(void* data, int4 n);

    void setReadTimeout(socket_timeout t) { readTimeout = t; }
    // A received block (every piece of it) must be whole this long after its receive
    // began; none by default. Each read still waits at most the read time-out.
    void setBlockTimeout(socket_timeout t) { blockTimeout = t; }
    void setMaxBlockLength(int4 n) { maxBlockLength = n; }

    int4 getRequestLength() const { return outLength; }
    nat4 getRequestCapacity() const { return outCapacity; }
    const char* getRequestData() const { return outBuf.get(); }
    // The received block (getReplyLength() bytes, then always a NUL), for readers
    // that take values from it directly; setReadPosition moves the read position
    // (clamped to the block) after such a reader.
    char* getReplyData() { return inBuf.get(); }
    void setReadPosition(int4 position) { readPos = position < 0 ? 0 : position > inLength ? inLength : position; }
    int4 getReplyLength() const { return inLength; }
    nat4 getReplyCapacity() const { return inCapacity; }
    int4 getReadPosition() const { return readPos; }

    // Link of the server's connection pool.
    WWWconnection* next = nullptr;

  private:
    bool receiveBlock();
    template <class Place>
    bool readPieces(int4 n, Place place);
    void makeFailureReply();
    void endIncoming(int4 length);

    void*                   userData = nullptr;
    socket_t*               sock = nullptr;
    std::unique_ptr<char[]> inBuf;      // inCapacity + 1 bytes: a NUL always follows the block
    nat4                    inCapacity = initialBufferSize;
    int4                    readPos = 0;
    int4                    inLength = 0;
    std::unique_ptr<char[]> outBuf;     // outCapacity + 1 bytes
    nat4                    outCapacity = initialBufferSize;
    int4                    outLength = 0;
    std::string             peerAddress;
    bool                    overrun = false;
    socket_timeout          readTimeout = defaultReadTimeout;
    socket_timeout          blockTimeout = socket_timeout::forever();
    // While a block is received under a block time-out: when it must be whole.
    std::chrono::steady_clock::time_point blockDeadline = std::chrono::steady_clock::time_point::max();
    int4                    maxBlockLength = defaultMaxBlockLength;
};
