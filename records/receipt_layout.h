// A receipt layout as plain values: what an FPosSetup record holds, in the form that the
// receipt window edits and draws, and the layout that a new installation starts with.
// KestoServer stores that default layout without any window; KestoClient's receipt window
// starts from it. Both take it from defaultReceiptLayout(), so they cannot drift apart.
//
// Texts are UTF-8 here and GBK in the record. Positions are whole millimetres from the
// receipt's top left corner. Colours are the stored 32-bit values: 0x00BBGGRR, or a system
// colour (0x80000000 | index) whose real colour the drawing side decides.
#pragma once

#include "records/arena.h"
#include "records/tables.h"

#include <array>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stored description of a font: the 60 bytes of a Win32 LOGFONTA, little-endian, with
// its height in pixels at 96 dots an inch.
//   0 height  4 width  8 escapement  12 orientation  16 weight       (int32 each)
//  20 italic  21 underline  22 strikeOut  23 charSet  24 outPrecision
//  25 clipPrecision  26 quality  27 pitchAndFamily                   (one byte each)
//  28 faceName: 32 bytes, GBK, NUL-terminated
struct ReceiptFont {
    static constexpr size_t byteSize = 60;
    static constexpr size_t faceSize = 32;
    static constexpr int32_t normalWeight = 400;
    static constexpr int32_t boldWeight = 700;
    static constexpr uint8_t defaultCharSet = 1;

    int32_t height = 0;        // < 0: the character height; > 0: the cell height
    int32_t width = 0;
    int32_t escapement = 0;
    int32_t orientation = 0;
    int32_t weight = normalWeight;
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = defaultCharSet;
    uint8_t outPrecision = 0;
    uint8_t clipPrecision = 0;
    uint8_t quality = 0;
    uint8_t pitchAndFamily = 0;
    std::array<char, faceSize> faceName{};

    // A font of `face` at whole points, as a 96-dpi screen makes it.
    static ReceiptFont of(std::string_view face, int points, bool bold = false,
                          bool underline = false);

    std::array<char, byteSize> bytes() const;
    // False (and the font unchanged) when fewer than 60 bytes are given; bytes past the 60th
    // are ignored.
    bool setBytes(const void* data, size_t size);

    // The face name as UTF-8, up to its NUL (or all 32 bytes when there is none).
    std::string face() const;
    // Stores the face name as GBK, cut to 31 bytes at a character boundary. Throws GbkError
    // for a name that GBK cannot hold.
    void setFace(std::string_view utf8);

    // The size in points that the height stands for at 96 dpi (0 and negative sizes happen
    // for heights of 0 and above, as on the system that stored them).
    int pointSize() const;
    void setPointSize(int points);
    bool isBold() const { return weight >= 600; }

    bool operator==(const ReceiptFont&) const = default;
};

// a * b / c rounded half away from zero, as Win32's MulDiv; 0 when c is 0.
int32_t mulDiv(int32_t a, int32_t b, int32_t c);

// The blocks of text, in the order of fposSetupBlocks.
enum ReceiptBlockId {
    blockChinese,
    blockEnglish,
    blockAddress,
    blockFoot,
    blockTitle,
    blockTable,
    receiptBlockCount
};
static_assert(std::size(fposSetupBlocks) == receiptBlockCount);

struct ReceiptBlock {
    int16_t left = 0;
    int16_t top = 0;          // 0 or less: the block is not drawn (the logo has no such switch)
    int32_t color = 0;
    ReceiptFont font;

    bool operator==(const ReceiptBlock&) const = default;
};

// Windows' "window text" system colour, the colour a block's font has unless chosen.
constexpr int32_t clWindowText = static_cast<int32_t>(0x80000008u);
inline bool isSystemColour(int32_t color) { return (static_cast<uint32_t>(color) >> 24) == 0x80; }
inline int systemColourIndex(int32_t color) { return static_cast<int>(color & 0xFF); }
// 0xRRGGBB of a colour that is not a system colour.
uint32_t rgbOfColour(int32_t color);
int32_t colourOfRgb(uint32_t rgb);

struct ReceiptLayout {
    // The layout's code (the server numbers a layout inserted without one) and its change
    // counter. The name and the oid are the caller's: they are not part of the layout.
    std::string id;
    int8_t version = 0;

    std::string chinese;
    std::string english;
    std::string title;
    // Multi-line texts: each line followed by CR LF.
    std::string address;
    std::string foot;

    float pageWidth = 0;       // millimetres
    float pageHeight = 0;
    int8_t printCount = 0;     // receipts printed after saving an exchange

    std::array<ReceiptBlock, receiptBlockCount> blocks{};

    int16_t imageLeft = 0;
    int16_t imageTop = 0;
    std::string image;         // the logo as JPEG; empty = none

    ReceiptBlock& block(ReceiptBlockId id) { return blocks[id]; }
    const ReceiptBlock& block(ReceiptBlockId id) const { return blocks[id]; }

    bool operator==(const ReceiptLayout&) const = default;
};

// The layout of a fresh receipt window, which a new server database stores as its first.
ReceiptLayout defaultReceiptLayout();

// Copies the layout into a record: texts as GBK copies kept in `texts`, fonts and logo as
// arrays the record owns. The record's name and oid are left as they are. Throws GbkError
// for a text that GBK cannot hold.
void toFPosSetup(const ReceiptLayout& layout, FPosSetup& record, tivraBuffer& texts);
// Copies a record into the layout. A font shorter than 60 bytes (an empty one included)
// leaves the layout's font of that block as it was.
void fromFPosSetup(const FPosSetup& record, ReceiptLayout& layout);

// The lines of a multi-line text, broken at CR LF, LF or CR; a break at the very end starts
// no further line, so "a\r\nb\r\n" has two lines and "" none.
std::vector<std::string> textLines(std::string_view text);
// The lines joined, each followed by CR LF.
std::string joinLines(const std::vector<std::string>& lines);

// The texts of the window's edits, read as the window reads them. Each throws
// ConversionError with a message for the user: positions must be whole numbers that fit
// 16 bits, the print count one that fits 8 bits, page sizes numbers above 0.
int16_t parsePosition(std::string_view text);
int8_t parsePrintCount(std::string_view text);
float parsePageSize(std::string_view text);
// The shortest text that reads back as the same page size.
std::string pageSizeText(float size);
