// Replacing a listed message's body by its size and a one-line preview.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_types.hpp"

namespace mivak {

inline constexpr std::size_t kBodyPreviewChars = 120;

// The first non-blank line of the body, trimmed and cut after 120 characters; empty when every
// line is blank.
std::string body_preview(std::string_view body);

// When `object` has a text "body", removes it and appends "body_bytes" and "body_preview"; a
// "body" of another type is removed with nothing added; anything else is left unchanged.
void summarize_body(Json& object);

// Summarises the body of each listed message object and of its attached answer; elements that
// are not objects are skipped.
void strip_listed_bodies(std::vector<Json>& messages);

}  // namespace mivak
