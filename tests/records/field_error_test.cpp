// What a window says of a value that cannot be taken: the field's caption, then why, in
// the system's language; and the caps of a text as the server applies them.
#include "records/caps.h"
#include "records/field_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

TEST(FieldError, NamesTheFieldBeforeWhyItsValueIsRefused) {
    struct Case {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[] { readField("硬碟編號", [] { return parseInteger("12x"); }); }, "硬碟編號: '12x' 不是有效的整数."},
        {[] { readField("對換率", [] { return parseNumber("7,8"); }); }, "對換率: '7,8' 不是有效的数字."},
        {[] { readField("姓名", [] { return toGbk("Kim \xED\x95\x9C"); }); },
         "姓名: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字."},
        {[] { readField("備註", [] { return toGbk(std::string("a\0b", 3)); }); }, "備註: 不能储存空字符 (U+0000)."},
        // Named once, by the innermost field.
        {[] { readField("外", [] { return readField("內", [] { return parseInteger("x"); }); }); },
         "內: 'x' 不是有效的整数."},
        {[] { fieldText("員工名稱", std::string(1025, 'a'), maxShortText); },
         "員工名稱: 太长, 最多可以储存 1024 字节 (一个中文字占 2 字节), 现在有 1025 字节."},
        {[] { checkPictureSize("圖案", maxPictureBytes + 1, maxPictureBytes); },
         "圖案: 太大, 最多可以储存 16777216 字节, 现在有 16777217 字节."},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "taken: " << c.message;
        } catch (const FieldError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(readField("硬碟編號", [] { return parseInteger(" 42 "); }), 42);
}

// A text is measured in the GBK bytes it is stored in: a Chinese character counts two.
TEST(FieldError, ATextFitsUpToItsCapInGbkBytes) {
    std::string chinese;
    for (int i = 0; i < 512; i++) chinese += "\xE5\xB9\xA3";   // 幣
    EXPECT_EQ(fieldText("外幣名稱", chinese, maxShortText).size(), maxShortText);
    EXPECT_THROW(fieldText("外幣名稱", chinese + "a", maxShortText), FieldError);
    EXPECT_EQ(fieldText("信息", std::string(maxLongText, 'm'), maxLongText).size(), maxLongText);
    EXPECT_THROW(fieldText("信息", std::string(maxLongText + 1, 'm'), maxLongText), FieldError);
    EXPECT_NO_THROW(checkPictureSize("圖案", maxPictureBytes, maxPictureBytes));

    // What the windows let through, the server's rule takes.
    const std::string name = fieldText("員工名稱", chinese, maxShortText);
    Employee e;
    e.name = name.c_str();
    EXPECT_TRUE(withinCaps(e));
    const std::string over = chinese + "a";
    e.name = over.c_str();
    EXPECT_FALSE(withinCaps(e));
}
