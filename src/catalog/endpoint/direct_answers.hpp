// What the catalogue endpoint answers from the mailbox itself: the published peers, one
// message of a published conversation, and pages of the inbox and of sent messages, each
// limited to the conversations between a call's sender and the peers its binding publishes.
// Every function blocks on file and database reads and opens the mailbox read-only.
#pragma once

#include <string>

#include "catalog/binding/binding.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "store/listings.hpp"
#include "store/records.hpp"

namespace mivak {

// {"peers": one {name, profile_id, binding_id, runtime_status "unknown"} per profile of the
// binding, "retired_hidden": 0}. Reads nothing.
Json published_peer_list(const Binding& binding);

// True when `name` is the peer name of a profile of the binding.
bool is_published_name(const Binding& binding, const std::string& name);

// The message `id` with its answer, when it was sent by or to the binding's sender and the
// other party is published: "catalog_conversation_unavailable" for every failure, so that
// nothing tells whether the message exists.
Result<Message> load_published_conversation(const std::string& database, const Binding& binding,
                                            const std::string& id);

enum class ListingKind { inbox, sent };

// The open items addressed to the sender (inbox) or the messages it sent (sent, newest first,
// bodies summarised unless `bodies`), limited to published conversations: {"messages",
// "total", "omitted"} and, when older or newer messages remain, "next_page" as a command line
// for the tool. Fails with the mailbox's own error.
Result<Json> published_listing(const std::string& database, const Binding& binding, ListingKind kind,
                               const PageRequest& page, bool bodies);

}  // namespace mivak
