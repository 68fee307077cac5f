// Result documents of messages and listings, with the guidance that lets an agent
// follow up an uncertain or failed notification without guessing.
#pragma once

#include <cstdint>
#include "json_types.hpp"
#include <optional>
#include <string>

#include "commands/actor.hpp"
#include "error.hpp"

namespace mivak {

struct MessagePage;

enum class ListingKind { inbox, sent };

// Adds "recovery" and "next_action" to a message document when its notification is
// uncertain or failed, or its queue cleanup can be retried; otherwise leaves it as is.
void message_guidance(const std::string& db_path, const std::optional<std::string>& actor_name,
                      Json& message);

// The document of one message: guidance for the actor, then "actor_source".
Json message_result(const Actor& actor, Json message);

// Adds "next_page" to a listing document when the page is not the last.
void listing_page(const std::string& db_path, const std::optional<std::string>& actor_name,
                  Json& listing, ListingKind kind, int64_t limit, bool bodies);

// The document of one page of inbox or sent; "invalid_json" when it cannot be built.
Result<Json> listing_result(const Actor& actor, MessagePage page, ListingKind kind, int64_t limit, bool bodies);

}  // namespace mivak
