/*
 * Checks and converts argument text: UTF-8 validation, integer, float and unsigned parsing,
 * spotting words shaped like negative numbers, and quoting values for messages. decode_utf8
 * underlies the UTF-8 check, the white-space trim used for integers, and the quoting. It rejects
 * overlong forms, surrogates and values above 0x10FFFF, and it leaves the position unmoved on
 * failure, so each caller chooses how to resume. Float parsing checks its own decimal form before
 * std::from_chars and maps out-of-range results to infinity or zero itself.
 */
#include "cli/value_checks.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

namespace mivak::cli {

namespace {

// Decodes one UTF-8 sequence at `pos`; advances `pos`. Gives nothing on a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    // `pos` is read unchecked, so callers must keep it below text.size(); each caller here loops
    // only while that holds.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t code;
    char32_t lowest;
    // The lead byte sets the length, its payload bits and the least value that length may encode.
    // For example, bytes C3 A9 give length 2 and code 0x03, then (0x03 << 6) | 0x29 = 0xE9, which
    // is at least 0x80 and is accepted. C0 80 gives 0, below 0x80, and is rejected as overlong.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    pos += length;
    return code;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    for (auto [low, high] : ranges)
        if (c >= low && c <= high) return true;
    return false;
}

// Control, format, separator (every space but the blank), private-use and noncharacter code points.
bool is_non_printable(char32_t c) {
    return in_ranges(c, {{0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
                         {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
                         {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
                         {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
                         {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
                         {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
                         {0x1D173, 0x1D17A}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF}}) ||
           (c & 0xFFFE) == 0xFFFE;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    // Leading: decode forwards.
    while (start < end) {
        std::size_t next = start;
        auto c = decode_utf8(text, next);
        if (!c || !is_unicode_white_space(*c)) break;
        start = next;
    }
    // Trailing: step back to the start of the last code point.
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t next = begin;
        auto c = decode_utf8(text, next);
        // next != end means the bytes from begin do not form exactly one sequence ending at end,
        // so trimming stops rather than cut into malformed text.
        if (!c || next != end || !is_unicode_white_space(*c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// Only `text` is lowered, so `word` must be passed in lower case; "INF" and "Inf" both match
// "inf".
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// The decimal form: digits with an optional fraction (at least one digit in all), then an
// optional exponent with an optional sign and at least one digit.
bool is_decimal_form(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // Digits are counted on both sides of the point, so "1." and ".5" pass but "." alone fails.
    if (digits == 0) return false;
    // An exponent needs at least one digit after its optional sign: "1e5" and "1e+5" pass, while
    // "1e" and "1e+" fail through all_digits on an empty rest.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!all_digits(text.substr(i))) return false;
        i = text.size();
    }
    return i == text.size();
}

// Whether a decimal form too large or too small for a double is too large: the position of
// its first significant digit, shifted by the exponent, is at or above the units.
bool overflows(std::string_view text) {
    // Worked example: "1e400" has one integer digit and no leading zeros, so 1 - 0 - 1 + 400 = 400
    // >= 0, which means too large. "0.001e-400" has one integer digit and three leading zeros (the
    // point is skipped), so 1 - 3 - 1 - 400 = -403, which means too small.
    std::size_t exponent_at = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = text.substr(exponent_at + 1);
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // Clamping at 2^40 keeps a very long exponent string from overflowing long long, while the
        // result stays far outside the range of a double.
        for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    std::size_t point = mantissa.find('.');
    long long integer_digits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    long long position = 0;
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') break;
        ++position;
    }
    return integer_digits - position - 1 + exponent >= 0;
}

}  // namespace

bool is_valid_utf8(std::string_view word) {
    std::size_t pos = 0;
    while (pos < word.size())
        if (!decode_utf8(word, pos)) return false;
    return true;
}

// Trims white space, allows one sign, and requires only digits after it. It returns the trimmed
// text with its sign rather than a number, so no range is checked here. For example, " -12 " gives
// "-12"; the error quotes the untrimmed value.
Parsed<std::string> parse_integer_text(std::string_view value) {
    std::string_view trimmed = trim_white_space(value);
    std::string_view digits = trimmed;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return ParseError{ErrorKind::invalid_value, "invalid integer value: " + debug_quoted(value)};
    return std::string(trimmed);
}

std::optional<double> parse_float_text(std::string_view value) {
    std::string_view body = value;
    bool negative = false;
    // The sign is taken off first because std::from_chars rejects a leading '+', and so that inf
    // and nan are matched on the bare body; a sign on nan is dropped.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (!is_decimal_form(body)) return std::nullopt;
    double number = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), number);
    // overflows chooses between infinity and 0.0, and the sign is applied afterwards, so "-1e400"
    // gives negative infinity and "-1e-400" gives -0.0.
    if (error == std::errc::result_out_of_range)
        number = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (error != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -number : number;
}

Parsed<std::uint64_t> parse_unsigned_text(std::string_view value, std::uint64_t min, std::uint64_t max) {
    std::string_view digits = value;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return ParseError{ErrorKind::invalid_value, "cannot parse integer from empty string"};
    if (!all_digits(digits)) return ParseError{ErrorKind::invalid_value, "invalid digit found in string"};
    std::uint64_t number = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc())
        return ParseError{ErrorKind::invalid_value, "number too large to fit in target type"};
    if (number < min || number > max)
        return ParseError{ErrorKind::invalid_value, std::to_string(number) + " is not in " + std::to_string(min) +
                                                        "..=" + std::to_string(max)};
    return number;
}

// Needs '-' then a digit, then only digits, at most one point before any exponent, and at most one
// 'e' or 'E' that is not the last character. No sign may follow the exponent. So "-1.5e3" is true,
// while "-1e" and "-1e-5" are false.
bool is_negative_number(std::string_view word) {
    if (word.size() < 2 || word[0] != '-' || !is_digit(word[1])) return false;
    bool point = false;
    bool exponent = false;
    for (std::size_t i = 2; i < word.size(); ++i) {
        char c = word[i];
        if (is_digit(c)) continue;
        if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent && i + 1 < word.size()) {
            exponent = true;
        } else {
            return false;
        }
    }
    return true;
}

std::string debug_quoted(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t start = pos;
        auto c = decode_utf8(value, pos);
        // A malformed byte becomes one replacement escape, and the scan resumes at the next byte
        // because decode_utf8 did not move pos.
        if (!c) {
            out += "\\u{fffd}";
            pos = start + 1;
            continue;
        }
        // A `continue` inside a case resumes the while loop, since switch does not capture
        // continue.
        switch (*c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (!is_non_printable(*c)) {
            out.append(value.substr(start, pos - start));
            continue;
        }
        std::string digits;
        for (char32_t rest = *c; rest != 0 || digits.empty(); rest >>= 4) digits.insert(digits.begin(), hex[rest & 0xF]);
        out += "\\u{" + digits + "}";
    }
    out += '"';
    return out;
}

}  // namespace mivak::cli
