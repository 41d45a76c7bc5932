/*
 * Checks the text helpers: number conversion, splitting, replacing, trimming, formatting and UTF-8
 * stepping. The two conversions never pass a failure to the caller as an exception; they return 0
 * and write an error line that names the context given by the caller. The tests therefore check
 * the value and the captured log together, with a fresh capture per case.
 */
#include "core/StringUtils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/LogCapture.h"

namespace vexo {
namespace {

TEST(StringUtils, StringToIntConvertsAndLogsWhatItCannot) {
    struct Case { const char* text; int value; const char* line; };
    // A null line means that nothing may be logged. Conversion skips leading blanks and stops at
    // the first character that does not fit, so " 42x" gives 42 and "3.9" gives 3 silently. Only
    // text without any leading number, or a number outside the int range, is logged. The smallest
    // int is written as -2147483647 - 1 because 2147483648 is no int literal.
    const Case cases[] = {
        {"", 0, nullptr},
        {"42", 42, nullptr},
        {" 42x", 42, nullptr},
        {"12abc", 12, nullptr},
        {"-17", -17, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"-2147483648", -2147483647 - 1, nullptr},
        {"3.9", 3, nullptr},
        {"abc", 0, "invalid stoi argument value abc invalid_argument on ctx"},
        {"  ", 0, "invalid stoi argument value    invalid_argument on ctx"},
        {"99999999999", 0, "stoi argument out of rangevalue99999999999 out_of_range on ctx"},
        {"2147483648", 0, "stoi argument out of rangevalue2147483648 out_of_range on ctx"},
        {"-99999999999999999999999", 0,
         "stoi argument out of rangevalue-99999999999999999999999 out_of_range on ctx"},
    };
    for (const Case& c : cases) {
        // The capture lives for one case, so the size check counts only the lines of this
        // conversion.
        test::LogCapture log;
        EXPECT_EQ(stringToInt(c.text, "ctx"), c.value) << c.text;
        if (c.line) {
            EXPECT_TRUE(log.has(logERROR, c.line)) << c.text;
            EXPECT_EQ(log.size(), 1u);
        } else {
            EXPECT_EQ(log.size(), 0u) << c.text;
        }
    }
}

TEST(StringUtils, StringToDoubleConvertsAndLogsWhatItCannot) {
    struct Case { const char* text; double value; const char* line; };
    // A number too large for a double, such as 1e400, gives 0 and a log line, not infinity.
    const Case cases[] = {
        {"3.5kg", 3.5, nullptr},
        {"-1e3", -1000.0, nullptr},
        {"1e400", 0.0, "stod argument out of range on ctx"},
        {"", 0.0, "invalid stod argument on ctx"},
        {"kg", 0.0, "invalid stod argument on ctx"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        EXPECT_DOUBLE_EQ(stringToDouble(c.text, "ctx"), c.value) << c.text;
        if (c.line) EXPECT_TRUE(log.has(logERROR, c.line)) << c.text;
        else EXPECT_EQ(log.size(), 0u) << c.text;
    }
    test::LogCapture log;
    // The word "inf" is valid input and does give infinity, unlike the overflow above, so callers
    // can still receive a value that is not finite.
    EXPECT_TRUE(std::isinf(stringToDouble("inf", "ctx")));
}

TEST(StringUtils, SplitDropsEmptyPiecesAndUsesTheFirstDelimiterCharacter) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split(";;a;;b;", ";"), (V{"a", "b"}));
    EXPECT_EQ(split("", ";"), V{});
    EXPECT_EQ(split(";;;", ";"), V{});
    // Only the ',' of ",;" separates; the ';' stays inside the second piece.
    EXPECT_EQ(split("a,b;c", ",;"), (V{"a", "b;c"}));
    EXPECT_EQ(split("abc", ";"), V{"abc"});
}

TEST(StringUtils, ReplaceAllTrimAndPrefixes) {
    EXPECT_EQ(replaceAll("a;b;", ";", "??"), "a??b??");
    EXPECT_EQ(replaceAll("2023-11-14 22:13", "-", ""), "20231114 22:13");
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");  // searches on after the replacement
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");       // empty pattern: unchanged, no endless loop
    EXPECT_EQ(trim(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(trim(" \t \t"), "");
    EXPECT_TRUE(startsWith("ab", "a"));
    EXPECT_TRUE(startsWith("ab", ""));
    EXPECT_FALSE(startsWith("ab", "b"));
    // A prefix longer than the text must give false without reading past the end of the text.
    EXPECT_FALSE(startsWith("a", "ab"));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("c", "bc"));
}

TEST(StringUtils, FormatStringHasNoLengthLimit) {
    EXPECT_EQ(formatString("Q%s-%03d", "001", 7), "Q001-007");
    // Ten thousand characters would not fit a small fixed buffer, so a cut result would show here.
    std::string big(10000, 'x');
    EXPECT_EQ(formatString("%s!", big.c_str()), big + "!");
    EXPECT_EQ(formatString("%s", ""), "");
}

TEST(StringUtils, LesserHelpers) {
    using V = std::vector<std::string>;
    // Unlike split, this helper keeps the empty piece between the two commas, and it returns the
    // pieces sorted, not in text order.
    EXPECT_EQ(splitExpression("b,,a"), (V{"", "a", "b"}));
    EXPECT_EQ(splitExpression("x"), V{"x"});
    // Nested brackets go with the outer pair: "(b(c)d)" is removed as one stretch, leaving "ae".
    // Brackets without a partner, as in "a)b(c", stay as they are.
    EXPECT_EQ(removeBracketed("a(b(c)d)e"), "ae");
    EXPECT_EQ(removeBracketed(" f[1](x) "), "f");
    EXPECT_EQ(removeBracketed("a)b(c"), "a)b(c");
    EXPECT_EQ(toLowerCopy("AbC1"), "abc1");
    EXPECT_EQ(toUpperCopy("AbC1"), "ABC1");
    EXPECT_EQ(encodeUtf8(0x41), "A");
    EXPECT_EQ(encodeUtf8(0xE9), "\xC3\xA9");
    EXPECT_EQ(encodeUtf8(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(encodeUtf8(0x1F600), "\xF0\x9F\x98\x80");
    // 2097152 is 2 to the power 21, the first value that no longer fits the 21 bits of a four-byte
    // sequence, so the result is a question mark.
    EXPECT_EQ(encodeUtf8(2097152), "?");
    EXPECT_EQ(joinSorted({"b", "a", "c"}), "a,b,c");
    // The literal is split so that the 'b' is not read as a further hex digit of the escape. The
    // text has four bytes: 'a' at 0, a two-byte character at 1 and 2, and 'b' at 3.
    const std::string t = "a\xC3\xA9" "b";
    // Offsets are bytes but steps are characters: two steps from 0 cross 1 + 2 bytes and end at 3,
    // and one step back from 3 lands on 1, the first byte of the character. Steps beyond either
    // end stop there.
    EXPECT_EQ(stepUtf8(t, 0, 2), 3u);
    EXPECT_EQ(stepUtf8(t, 3, -1), 1u);
    EXPECT_EQ(stepUtf8(t, 0, 10), t.size());
    EXPECT_EQ(stepUtf8(t, 2, -10), 0u);
    EXPECT_EQ(toHexText(255), "0xff");
    // A negative number is shown as its 32-bit two's complement pattern.
    EXPECT_EQ(toHexText(-1), "0xffffffff");
}

}  // namespace
}  // namespace vexo
