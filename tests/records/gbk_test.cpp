#include "records/gbk.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(Gbk, ChineseTextRoundTrips) {
    // The system's own texts, in both scripts, and plain ASCII around them.
    const char* texts[] = {
        "",
        "ADMIN 8001",
        "資料庫開啟錯誤.",
        "资料库不能同时开启.",
        "版本錯誤, 這資料已被其他用戶更改了.",
        "版本错误, 这资料已被其他用户更改了.",
        "更改 Port 值後, 需要重新执行系统, 才会生效.",
        "登入系統 外幣找換 找換記錄 收據設定 外幣設定 外幣調整 分店管理 分店報表 員工管理 顯示利潤",
        "細明體 伺服器設定 註: 如更改 Port 值, 需要重新執行系統.",
        "证件号码 手提 行家 負責員工 找換除數 (人民幣適用)",
        "確定 是 F10 否 F12 无法连线",
        "€ 100",
    };
    for (const char* text : texts) {
        std::string gbk = toGbk(text);
        EXPECT_EQ(fromGbk(gbk), text) << text;
    }
}

TEST(Gbk, EncodesTheKnownBytes) {
    EXPECT_EQ(toGbk("資料庫"), bytes({0xD9, 0x59, 0xC1, 0xCF, 0x8E, 0xEC}));
    EXPECT_EQ(toGbk("中文"), bytes({0xD6, 0xD0, 0xCE, 0xC4}));
    EXPECT_EQ(toGbk("abc"), "abc");
}

TEST(Gbk, RefusesWhatGbkCannotHold) {
    struct Case {
        const char* text;
        size_t offset;
    } cases[] = {
        {"ok \xF0\x9F\x98\x80", 3},               // emoji
        {"\xE3\x80\x80\xF0\xA0\x80\x80", 3},      // CJK extension B, outside GBK
        {"\xEA\xB0\x80", 0},                      // Hangul syllable
        {"ab\xC3", 2},                            // cut-off UTF-8
        {"\xC0\xAF", 0},                          // overlong form
        {"\xED\xA0\x80", 0},                      // surrogate
    };
    for (const Case& c : cases) {
        try {
            toGbk(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const GbkError& e) {
            EXPECT_EQ(e.offset, c.offset) << c.text;
            EXPECT_NE(std::string(e.what()), "");
        }
    }
    try {
        toGbk("\xF0\x9F\x98\x80");
    } catch (const GbkError& e) {
        EXPECT_NE(std::string(e.what()).find("U+1F600"), std::string::npos) << e.what();
    }
    EXPECT_THROW(toGbk(std::string("a\0b", 3)), GbkError);
}

TEST(Gbk, DecodesGb18030OnlyBytes) {
    // Four-byte forms that GBK lacks but another program may have written.
    EXPECT_EQ(fromGbk(bytes({0x94, 0x39, 0xFC, 0x36})), "\xF0\x9F\x98\x80");
    EXPECT_EQ(fromGbk(bytes({'A', 0x81, 0x30, 0x81, 0x30, 'B'})), "A\xC2\x80" "B");
    // GBK's single-byte euro sign, and the euro sign's GB18030 pair.
    EXPECT_EQ(fromGbk(bytes({0x80})), "€");
    EXPECT_EQ(fromGbk(bytes({0xA2, 0xE3})), "€");
}

TEST(Gbk, DamagedBytesDecodeAsReplacementCharacters) {
    EXPECT_EQ(fromGbk(bytes({'x', 0xD6})), "x\xEF\xBF\xBD");        // pair cut off at the end
    EXPECT_EQ(fromGbk(bytes({0xFF, 'y'})), "\xEF\xBF\xBDy");
    EXPECT_THROW(toGbk(fromGbk(bytes({0xFF}))), GbkError);
}

}  // namespace
