// The value forms on their own: the negative-number rule, UTF-8 and value quoting.
#include <gtest/gtest.h>

#include "cli/value_checks.hpp"

namespace mivak::cli {
namespace {

// A negative number is a minus, digits, an optional point with optional digits, and an optional
// exponent with digits and no sign. So "-1." and "-0" qualify, but a leading point, an empty or
// signed exponent, "-inf", a second point or exponent, and a double dash do not.
TEST(ValueChecks, NegativeNumberRule) {
    for (const char* word : {"-1", "-2.5", "-1e3", "-1E3", "-0", "-1.", "-12.5e10"})
        EXPECT_TRUE(is_negative_number(word)) << word;
    // The empty word and a word without a leading minus are not negative numbers either, so the
    // rule never needs a length check.
    for (const char* word : {"-", "-.5", "-1e", "-inf", "-1e-3", "-1e+3", "-1.2.3", "-1e3e4", "-1e3.5", "--1", "1", "-x",
                             "-1x", ""})
        EXPECT_FALSE(is_negative_number(word)) << word;
}

// The accepted words cover empty text, plain ASCII and sequences of two, three and four bytes. The
// refused ones cover a byte UTF-8 never uses, a cut-short sequence, overlong forms, a surrogate, a
// code point past the Unicode range and a stray continuation byte after ASCII.
TEST(ValueChecks, Utf8) {
    for (const char* word : {"", "plain", "caf\xc3\xa9", "\xe2\x80\x93", "\xf0\x9f\x98\x80"})
        EXPECT_TRUE(is_valid_utf8(word)) << word;
    // The failure message omits the word, since streaming invalid bytes would put them raw into
    // the test log.
    for (const char* word : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
        EXPECT_FALSE(is_valid_utf8(word));
}

TEST(ValueChecks, QuotedEscapesWhatCannotBePrinted) {
    EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
    EXPECT_EQ(debug_quoted("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
    EXPECT_EQ(debug_quoted("\t\r\n"), "\"\\t\\r\\n\"");
    // The explicit length of 3 is needed because the word starts with NUL, which would end a C
    // string before the other two bytes.
    EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
    // The literal is split after \x8b because a hex escape would otherwise swallow the following
    // "b" as another hex digit.
    EXPECT_EQ(debug_quoted("a\xe2\x80\x8b" "b\xe2\x80\xa8"), "\"a\\u{200b}b\\u{2028}\"");
    EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xe2\x80\x93"), "\"caf\xc3\xa9 \xe2\x80\x93\"");
}

// The parser takes the text and an inclusive range and returns the value or an error whose text
// names the problem. The whole 64-bit range fits, and one past it reports overflow. A value below
// the minimum names both bounds, as in "1..=65535". Empty text and a leading space are refused, so
// no trimming happens.
TEST(ValueChecks, UnsignedRangesNameTheBounds) {
    EXPECT_EQ(*parse_unsigned_text("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parse_unsigned_text("18446744073709551616", 0, UINT64_MAX).error().text,
              "number too large to fit in target type");
    EXPECT_EQ(parse_unsigned_text("0", 1, 65535).error().text, "0 is not in 1..=65535");
    EXPECT_EQ(parse_unsigned_text("", 1, 65535).error().text, "cannot parse integer from empty string");
    EXPECT_EQ(parse_unsigned_text(" 1", 1, 65535).error().text, "invalid digit found in string");
}

}  // namespace
}  // namespace mivak::cli
