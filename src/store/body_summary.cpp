/*
 * Shrinks listed messages: a text body is replaced by its byte count and a preview of its first
 * non-blank line. body_preview walks the body one UTF-8 character at a time with decode_utf8_at,
 * and first_chars counts characters the same way, so the cut never splits a valid multi-byte
 * character.
 */
#include "store/body_summary.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace mivak {

namespace {

bool is_line_break(char32_t c) {
    // Line feed through carriage return, the controls 0x1C to 0x1E, next line, and the Unicode
    // line and paragraph separators all end a line.
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The first `count` characters of the text (an invalid byte counts as one character).
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken)
        offset += decode_utf8_at(text, offset).length;
    return text.substr(0, offset);
}

}  // namespace

std::string body_preview(std::string_view body) {
    std::size_t line_start = 0;
    for (std::size_t offset = 0;;) {
        Utf8Char c = decode_utf8_at(body, offset);
        const bool at_end = c.length == 0;
        // An invalid byte never ends a line; it stays in the line and counts as one character in
        // the cut.
        if (at_end || (c.valid && is_line_break(c.code_point))) {
            std::string_view line = trim_blank(body.substr(line_start, offset - line_start));
            if (!line.empty()) return std::string(first_chars(line, kBodyPreviewChars));
            if (at_end) return {};
            // Example: for "\n  hi" the first line is blank, the next starts one byte on, and
            // trimming gives the preview "hi".
            line_start = offset + c.length;
        }
        offset += c.length;
    }
}

void summarize_body(Json& object) {
    if (!object.is_object()) return;
    auto it = object.find("body");
    if (it == object.end()) return;
    if (!it->is_string()) {
        object.erase(it);
        return;
    }
    std::string body = it->get<std::string>();
    object.erase(it);
    object["body_bytes"] = static_cast<std::uint64_t>(body.size());
    object["body_preview"] = body_preview(body);
}

void strip_listed_bodies(std::vector<Json>& messages) {
    for (auto& message : messages) {
        if (!message.is_object()) continue;
        auto reply = message.find("reply");
        if (reply != message.end() && reply->is_object()) summarize_body(*reply);
        summarize_body(message);
    }
}

}  // namespace mivak
