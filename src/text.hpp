// UTF-8 helpers shared by the message checks and the body summaries.
#pragma once

#include <string>
#include <string_view>

namespace mivak {

// The Unicode White_Space set.
bool is_unicode_white_space(char32_t c);

// White space as the store trims it: Unicode White_Space plus U+001C to U+001F.
bool is_blank_code_point(char32_t c);

// The text without blank characters at either end; bytes that are not valid UTF-8 count as
// non-blank.
std::string_view trim_blank(std::string_view text);

// The text without Unicode White_Space at either end; ill-formed bytes count as non-blank.
std::string_view trim_white_space(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// One decoded character; `length` is 0 at the end of the text. An ill-formed sequence decodes
// as one byte with `valid` false.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
    bool valid = false;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);

}  // namespace mivak
