// Percent-encoding of the data placed in OpenCode request paths and query values.
#pragma once

#include <string>
#include <string_view>

namespace mivak {

// Appends one byte: ASCII letters, digits, "-", ".", "_" and "~" as they are; a space as "+"
// when `form` is set; every other byte as "%" and two upper-case hexadecimal digits.
void percent_encode_char(unsigned char byte, bool form, std::string& out);

// Encodes every byte of the text with percent_encode_char.
std::string percent_encode(std::string_view text, bool form);

}  // namespace mivak
