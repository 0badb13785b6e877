// The wire bytes of receipt layout records packed by hand, rather than through the code
// under test: the default layout's record is pinned here for the records tests and for
// the server's upgrade step that stores it.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace receipt_bytes {

// Little-endian items of the record wire form.
struct Bytes {
    std::string b;
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& i8(int v) { return le(static_cast<uint8_t>(v), 1); }
    Bytes& i16(int v) { return le(static_cast<uint16_t>(v), 2); }
    Bytes& i32(int64_t v) { return le(static_cast<uint32_t>(v), 4); }
    Bytes& f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }
    Bytes& s(const std::string& text) { b += text; b += '\0'; return *this; }
    Bytes& raw(const std::string& data) { i32(static_cast<int64_t>(data.size())); b += data; return *this; }
};

// A LOGFONTA as a 96-dpi screen makes it for a font of the form designer: default charset,
// precisions, quality and pitch; the face name in GBK, zero-padded to 32 bytes.
inline std::string logFont(int height, int weight, int underline, const std::string& gbkFace) {
    Bytes f;
    f.i32(height).i32(0).i32(0).i32(0).i32(weight);
    f.i8(0).i8(underline).i8(0).i8(1).i8(0).i8(0).i8(0).i8(0);
    std::string face = gbkFace;
    face.resize(32, '\0');
    f.b += face;
    return f.b;
}

inline const std::string ming = "\xbc\x9a\xc3\xf7\xf3\x77";   // 細明體
inline const std::string times = "Times New Roman";
constexpr int64_t windowText = 0x80000008;

// The wire form of the default layout's record with the caller's name (GBK) and oid;
// its id is empty and its version 0.
inline std::string defaultRecord(const std::string& gbkName, int32_t oid) {
    Bytes e;
    e.s("").s(gbkName);
    e.s("\xce\xd6\x8d\xb9\xc8\xcb\xc3\xf1\x8e\xc5\xd5\xd2\x93\x51\xd0\xd0");   // 沃嵐人民幣找換行
    e.s("Tivra Foreign Money Exchange");
    e.s("G/F., 7, Demo Street, Kowloon\r\n");
    e.s("               \xb7\xd6\xba\xc1\xce\xb2\x94\xb5\xb2\xbb\xd4\x4f\xd5\xd2\xc0\x6d\r\n"   // 分毫尾數不設找續
        "\xeb\x78\xe9\x5f\x99\x99\xcc\xa8\xc7\xb0\xd5\x88\xf2\x9e\xc3\xf7\xd5\xe6\xbc\xd9, "  // 離開櫃台前請驗明真假
        "\xba\xcb\xcb\xe3\xc7\xe5\xb3\xfe, \xb3\xf6\xe9\x54\xcb\xa1\xb2\xbb\xd8\x93\xd8\x9f\r\n"  // 核算清楚, 出門恕不負責
        "\r\n"
        "             \xd6\x78\xd6\x78     Thank You\r\n");   // 謝謝
    e.s("\xcd\xe2\x8e\xc5\xd5\xd2\x93\x51\x86\xce");   // 外幣找換單
    e.f32(110).f32(80);
    e.i16(12).i16(1).i32(windowText).raw(logFont(-24, 700, 0, ming));    // Chinese name
    e.i16(5).i16(7).i32(windowText).raw(logFont(-16, 700, 0, times));    // English name
    e.i16(10).i16(13).i32(windowText).raw(logFont(-11, 400, 0, ming));   // address
    e.i16(7).i16(90).i32(windowText).raw(logFont(-11, 400, 0, ming));    // foot
    e.i16(24).i16(17).i32(windowText).raw(logFont(-21, 700, 1, ming));   // title
    e.i16(5).i16(30).i32(windowText).raw(logFont(-16, 400, 0, ming));    // exchange figures
    e.i16(10).i16(5).raw("");                                           // no logo
    e.i32(oid).i8(0).i8(1);                                             // oid, version, count
    return e.b;
}

}  // namespace receipt_bytes
