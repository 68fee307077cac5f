/*
 * Reads /proc-style text files and splits and parses their fields. read_file backs both public
 * readers, which differ only in whether a short read ends the loop. split_ascii_whitespace returns
 * views into its argument, so that text must outlive the pieces. parse_decimal is instantiated
 * here for the three integer types that the header declares extern.
 */
#include "os/unix/proc_fields.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>

#include "os/unix/unique_fd.hpp"

namespace mivak {

namespace {

// Reads until the end of the file, or with `short_read_ends` until a read returns less than a
// full buffer.
Result<std::string> read_file(const std::string& path, bool short_read_ends) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return CodedError::last_io();
    std::string contents;
    char buffer[4096];
    for (;;) {
        // A read interrupted by a signal is retried; other errors end the whole read.
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CodedError::last_io();
        }
        contents.append(buffer, static_cast<size_t>(n));
        // n == 0 is end of file. With short_read_ends, a 300-byte stat file comes back from the
        // first read as 300 < 4096 bytes, so its text is returned without a second read.
        if (n == 0 || (short_read_ends && static_cast<size_t>(n) < sizeof buffer)) return contents;
    }
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path) { return read_file(path, false); }

Result<std::string> read_generated_file(const std::string& path) { return read_file(path, true); }

namespace {

bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_whitespace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_ascii_whitespace(text[i])) ++i;
        // After trailing white space the inner loops leave start == i, so nothing is pushed. For
        // example " a  b " gives exactly "a" and "b".
        if (i > start) pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

template <typename Int>
std::variant<Int, std::string> parse_decimal(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    bool negative = false;
    // '-' is accepted only for signed types, so "-1" parsed as uint64 fails as an invalid digit. A
    // lone sign with no digits is rejected as well.
    if (text[0] == '+' || (std::is_signed_v<Int> && text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty()) return std::string("invalid digit found in string");
    }
    Int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        Int digit = static_cast<Int>(c - '0');
        if (negative) {
            // Negative numbers are built downward so that the minimum can be reached. For int32
            // "-2147483648" the value before the last digit is -214748364, which is not below (min
            // + 8) / 10 = -214748364, and value * 10 - 8 is then exactly min.
            if (value < (std::numeric_limits<Int>::min() + digit) / 10)
                return std::string("number too small to fit in target type");
            value = static_cast<Int>(value * 10 - digit);
        } else {
            // For int32 "2147483648" the value before the last digit is 214748364, which is above
            // (2147483647 - 8) / 10 = 214748363, so the number is reported as too large before any
            // overflow happens.
            if (value > (std::numeric_limits<Int>::max() - digit) / 10)
                return std::string("number too large to fit in target type");
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

template std::variant<std::int32_t, std::string> parse_decimal<std::int32_t>(std::string_view);
template std::variant<std::int64_t, std::string> parse_decimal<std::int64_t>(std::string_view);
template std::variant<std::uint64_t, std::string> parse_decimal<std::uint64_t>(std::string_view);

}  // namespace mivak
