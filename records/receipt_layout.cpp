/*
 * Converts between ReceiptLayout, the UTF-8 value form that the receipt window edits, and the
 * FPosSetup record, which holds GBK texts and 60-byte font images. It also builds the default
 * layout that both programs start from. ReceiptFont writes and reads its little-endian LOGFONTA
 * image field by field, and keeps its height in 96-dpi pixels by way of mulDiv. toFPosSetup and
 * fromFPosSetup reach the six blocks through the member pointers of fposSetupBlocks, so
 * ReceiptBlockId must keep that table's order. The parse functions turn edit texts into the stored
 * field widths and throw ConversionError with a message for the user when a value does not fit.
 */
#include "records/receipt_layout.h"

#include "records/format.h"
#include "records/gbk.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The fonts of a fresh window; its text controls' own fonts at 96 dpi.
constexpr const char* mingFace = "細明體";
constexpr const char* latinFace = "Times New Roman";

// Little-endian on any host: byte i holds bits 8i to 8i+7, so 0x12345678 is written as 78 56 34
// 12.
void putInt32(char* out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Reads back what putInt32 wrote and needs four readable bytes at `in`.
int32_t getInt32(const unsigned char* in) {
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// The returned pointer lives in `texts` and stays valid only while that buffer does. toGbk runs
// before add, so a text that GBK cannot hold throws before anything is added.
const char* gbkCopy(const std::string& utf8, tivraBuffer& texts) {
    return texts.add(toGbk(utf8).c_str());
}

// A null record string reads as an empty text.
std::string utf8Of(const char* gbk) { return fromGbk(gbk != nullptr ? gbk : ""); }

void putBytes(dbByteArray& target, const std::string& bytes) {
    target.assign(reinterpret_cast<const int1*>(bytes.data()), static_cast<int>(bytes.size()));
}

// An empty array, or one with no storage, gives an empty string and is never dereferenced.
std::string bytesOf(const dbByteArray& a) {
    if (a.size() <= 0 || a.get() == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(a.get()), static_cast<size_t>(a.size()));
}

// The message quotes the refused text and then gives the reason, so the user sees which edit
// failed.
[[noreturn]] void refuse(std::string_view text, const char* why) {
    throw ConversionError("'" + std::string(text) + "' " + why);
}

}  // namespace

// Rounds on magnitudes: for a*b = -7 and c = 2, p = 7 and q = (7 + 1) / 2 = 4, which gives -4, so
// halves move away from zero. The product is formed in 64 bits, so two 32-bit operands cannot
// overflow before the division.
int32_t mulDiv(int32_t a, int32_t b, int32_t c) {
    if (c == 0) return 0;
    int64_t product = static_cast<int64_t>(a) * b;
    bool negative = (product < 0) != (c < 0);
    int64_t p = product < 0 ? -product : product;
    int64_t d = c < 0 ? -static_cast<int64_t>(c) : c;
    int64_t q = (p + d / 2) / d;
    return static_cast<int32_t>(negative ? -q : q);
}

// The size goes through setPointSize, so 12 points gives height -16. charSet and the other bytes
// keep their member defaults.
ReceiptFont ReceiptFont::of(std::string_view face, int points, bool bold, bool underline) {
    ReceiptFont f;
    f.setFace(face);
    f.setPointSize(points);
    f.weight = bold ? boldWeight : normalWeight;
    f.underline = underline ? 1 : 0;
    return f;
}

// The offsets follow the layout documented on ReceiptFont: five int32s, eight flag bytes from
// offset 20, and the 32 face bytes from offset 28, which fill exactly 60 bytes.
std::array<char, ReceiptFont::byteSize> ReceiptFont::bytes() const {
    std::array<char, byteSize> out{};
    putInt32(&out[0], height);
    putInt32(&out[4], width);
    putInt32(&out[8], escapement);
    putInt32(&out[12], orientation);
    putInt32(&out[16], weight);
    const uint8_t flags[8] = {italic,   underline,     strikeOut, charSet,
                              outPrecision, clipPrecision, quality,   pitchAndFamily};
    std::memcpy(&out[20], flags, sizeof flags);
    std::memcpy(&out[28], faceName.data(), faceSize);
    return out;
}

// No field is touched until the size check passes, so a short array leaves the whole font as it
// was.
bool ReceiptFont::setBytes(const void* data, size_t size) {
    if (data == nullptr || size < byteSize) return false;
    const auto* in = static_cast<const unsigned char*>(data);
    height = getInt32(in);
    width = getInt32(in + 4);
    escapement = getInt32(in + 8);
    orientation = getInt32(in + 12);
    weight = getInt32(in + 16);
    italic = in[20];
    underline = in[21];
    strikeOut = in[22];
    charSet = in[23];
    outPrecision = in[24];
    clipPrecision = in[25];
    quality = in[26];
    pitchAndFamily = in[27];
    std::memcpy(faceName.data(), in + 28, faceSize);
    return true;
}

// Stops at the first NUL or after 32 bytes, because a stored face may fill the array with no
// terminator.
std::string ReceiptFont::face() const {
    size_t n = 0;
    while (n < faceSize && faceName[n] != '\0') n++;
    return fromGbk(std::string_view(faceName.data(), n));
}

void ReceiptFont::setFace(std::string_view utf8) {
    std::string gbk = toGbk(utf8);
    size_t n = 0;
    // Whole characters only: a GBK lead byte has its high bit set and takes two bytes.
    while (n < gbk.size()) {
        size_t step = (static_cast<unsigned char>(gbk[n]) & 0x80) != 0 ? 2 : 1;
        // At most faceSize - 1 bytes are kept, so a NUL always remains. Trace: after 30 one-byte
        // characters n = 30; a two-byte character would then need 32 > 31, so the name is cut at
        // 30 bytes and no character is split.
        if (n + step > faceSize - 1) break;
        n += step;
    }
    // Clearing first means that a shorter new name leaves no bytes of the old one behind.
    faceName.fill('\0');
    std::memcpy(faceName.data(), gbk.data(), n);
}

// Height -16 gives -mulDiv(-16, 72, 96) = 12 points.
int ReceiptFont::pointSize() const { return -mulDiv(height, 72, 96); }

// 12 points gives -mulDiv(12, 96, 72) = -(1188 / 72) = -16, a negative height that selects the
// font by character height.
void ReceiptFont::setPointSize(int points) { height = -mulDiv(points, 96, 72); }

// Swaps the low and high bytes and drops the top byte: 0x000000FF becomes 0xFF0000. The result is
// meaningful only when isSystemColour is false.
uint32_t rgbOfColour(int32_t color) {
    uint32_t bgr = static_cast<uint32_t>(color) & 0xFFFFFF;
    return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | (bgr >> 16);
}

// The same swap in reverse, so colourOfRgb(rgbOfColour(c)) returns c for any c whose top byte is
// zero.
int32_t colourOfRgb(uint32_t rgb) {
    rgb &= 0xFFFFFF;
    return static_cast<int32_t>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | (rgb >> 16));
}

ReceiptLayout defaultReceiptLayout() {
    ReceiptLayout l;
    l.chinese = "沃嵐人民幣找換行";
    l.english = "Tivra Foreign Money Exchange";
    l.address = "G/F., 7, Demo Street, Kowloon\r\n";
    l.title = "外幣找換單";
    l.foot = joinLines({"               分毫尾數不設找續",
                        "離開櫃台前請驗明真假, 核算清楚, 出門恕不負責",
                        "",
                        "             謝謝     Thank You"});
    l.pageHeight = 110;
    l.pageWidth = 80;
    l.printCount = 1;
    l.imageLeft = 10;
    l.imageTop = 5;

    // Each entry names its block, and block() places it, so the list does not have to follow the
    // enum order.
    struct Default {
        ReceiptBlockId id;
        int16_t top, left;
        ReceiptFont font;
    };
    const Default defaults[] = {
        {blockChinese, 1, 12, ReceiptFont::of(mingFace, 18, true)},
        {blockEnglish, 7, 5, ReceiptFont::of(latinFace, 12, true)},
        {blockAddress, 13, 10, ReceiptFont::of(mingFace, 8)},
        {blockTitle, 17, 24, ReceiptFont::of(mingFace, 16, true, true)},
        {blockFoot, 90, 7, ReceiptFont::of(mingFace, 8)},
        {blockTable, 30, 5, ReceiptFont::of(mingFace, 12)},
    };
    for (const Default& d : defaults) {
        ReceiptBlock& b = l.block(d.id);
        b.top = d.top;
        b.left = d.left;
        b.color = clWindowText;
        b.font = d.font;
    }
    return l;
}

void toFPosSetup(const ReceiptLayout& layout, FPosSetup& record, tivraBuffer& texts) {
    // Every text is converted before the record changes, so a refused one changes nothing.
    const char* id = gbkCopy(layout.id, texts);
    const char* chinese = gbkCopy(layout.chinese, texts);
    const char* english = gbkCopy(layout.english, texts);
    const char* address = gbkCopy(layout.address, texts);
    const char* foot = gbkCopy(layout.foot, texts);
    const char* title = gbkCopy(layout.title, texts);
    record.id = id;
    record.chinese = chinese;
    record.english = english;
    record.address = address;
    record.foot = foot;
    record.title = title;
    record.pageHeight = layout.pageHeight;
    record.pageWidth = layout.pageWidth;
    // Index i names the same block in blocks and in fposSetupBlocks; the header's static_assert
    // holds both to receiptBlockCount entries.
    for (int i = 0; i < receiptBlockCount; i++) {
        const ReceiptBlock& b = layout.blocks[i];
        const FPosSetupBlock& f = fposSetupBlocks[i];
        record.*f.left = b.left;
        record.*f.top = b.top;
        record.*f.color = b.color;
        auto bytes = b.font.bytes();
        putBytes(record.*f.font, std::string(bytes.data(), bytes.size()));
    }
    record.imageLeft = layout.imageLeft;
    record.imageTop = layout.imageTop;
    putBytes(record.image, layout.image);
    record.version = layout.version;
    record.printCount = layout.printCount;
}

// A text that is null in the record becomes empty. The record's name and oid are never read here.
void fromFPosSetup(const FPosSetup& record, ReceiptLayout& layout) {
    layout.id = utf8Of(record.id);
    layout.chinese = utf8Of(record.chinese);
    layout.english = utf8Of(record.english);
    layout.address = utf8Of(record.address);
    layout.foot = utf8Of(record.foot);
    layout.title = utf8Of(record.title);
    layout.pageHeight = record.pageHeight;
    layout.pageWidth = record.pageWidth;
    for (int i = 0; i < receiptBlockCount; i++) {
        ReceiptBlock& b = layout.blocks[i];
        const FPosSetupBlock& f = fposSetupBlocks[i];
        b.left = record.*f.left;
        b.top = record.*f.top;
        b.color = record.*f.color;
        const dbByteArray& font = record.*f.font;
        if (font.size() > 0) b.font.setBytes(font.get(), static_cast<size_t>(font.size()));
    }
    layout.imageLeft = record.imageLeft;
    layout.imageTop = record.imageTop;
    layout.image = bytesOf(record.image);
    layout.version = record.version;
    layout.printCount = record.printCount;
}

// Trace for "a\r\rb": the first CR ends "a", the second CR ends an empty line, and "b" runs to the
// end, which gives three lines.
std::vector<std::string> textLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF counts as one break, and a lone CR or LF as one each. A break as the last
        // character leaves start at the end, so the loop adds no empty line.
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// parseInteger's own refusals come first; a value such as 40000 passes there and is refused here.
int16_t parsePosition(std::string_view text) {
    int32_t v = parseInteger(text);
    if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) {
        refuse(text, "不是以毫米计的位置 (-32768 至 32767).");
    }
    return static_cast<int16_t>(v);
}

int8_t parsePrintCount(std::string_view text) {
    int32_t v = parseInteger(text);
    if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
        refuse(text, "不是收据的张数 (-128 至 127).");
    }
    return static_cast<int8_t>(v);
}

float parsePageSize(std::string_view text) {
    double v = parseNumber(text);
    // A value beyond float's range becomes 0, so it fails the same test as 0, negatives and NaN,
    // none of which satisfies size > 0.
    float size = v > std::numeric_limits<float>::max() ? 0 : static_cast<float>(v);
    if (!(size > 0)) refuse(text, "不是以毫米计的纸张大小 (要大过 0).");
    return size;
}

std::string pageSizeText(float size) {
    // The float's own shortest digits (80.3, not 80.3000030517578), then the usual form.
    char buf[32];
    // With no format given, to_chars writes the shortest digits that read back as the same float;
    // parsing them as a double keeps those digits for shortestText.
    auto r = std::to_chars(buf, buf + sizeof buf, size);
    double value = 0;
    std::from_chars(buf, r.ptr, value);
    return shortestText(value);
}
