/*
 * Answers, from the local mailbox, the calls the catalogue endpoint serves itself, always limited
 * to the binding's published peer names. The peer list is built from the binding alone. A single
 * message is loaded read-only and kept only when its other party is published. Listings add a SQL
 * condition that filters on the other party through json_each over the published names, and they
 * add a next_page command when rows were left out.
 */
#include "catalog/endpoint/direct_answers.hpp"

#include <nlohmann/json.hpp>

#include "catalog/directory.hpp"
#include "store/body_summary.hpp"
#include "store/messages.hpp"
#include "store/record_json.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// The published names as a JSON array text, for json_each.
std::string published_names_json(const Binding& binding) {
    Json names = Json::array();
    // With profiles named p1 and p2, this dumps ["p1","p2"], which is bound as parameter 2.
    for (const auto& profile : binding.profiles) names.push_back(profile.peer_name);
    return names.dump();
}

// The listing's base condition, limited to conversations with a published peer: parameter 1
// is the sender, parameter 2 the published names.
std::string published_clause(ListingKind kind) {
    std::string base = kind == ListingKind::inbox ? kInboxSelection : kSentSelection;
    // The CASE picks the other party: the recipient when the binding's sender sent the message,
    // otherwise the sender.
    return "(" + base + ") AND CASE WHEN m.sender=?1 THEN m.recipient ELSE m.sender END IN (SELECT value FROM json_each(?2))";
}

std::string next_page_text(ListingKind kind, const PageRequest& page, const Json& last_seq, bool bodies) {
    bool inbox = kind == ListingKind::inbox;
    // For an inbox page of limit 20 whose last seq is 57, the text is "mivak inbox --limit 20
    // --after-seq 57"; sent uses --before-seq and keeps --bodies when it was asked for.
    return std::string("mivak ") + (inbox ? "inbox" : "sent") + " --limit " + std::to_string(page.limit) + " --" +
           (inbox ? "after-seq" : "before-seq") + " " + last_seq.dump() + (bodies ? " --bodies" : "");
}

}  // namespace

Json published_peer_list(const Binding& binding) {
    Json peers = Json::array();
    for (const auto& profile : binding.profiles) {
        Json peer = Json::object();
        peer["name"] = profile.peer_name;
        peer["profile_id"] = profile.profile_id;
        peer["binding_id"] = profile.binding_id;
        // Runtime status is not probed, so every entry says unknown, and nothing is counted as
        // hidden.
        peer["runtime_status"] = "unknown";
        peers.push_back(std::move(peer));
    }
    Json document = Json::object();
    document["peers"] = std::move(peers);
    document["retired_hidden"] = 0;
    return document;
}

bool is_published_name(const Binding& binding, const std::string& name) {
    for (const auto& profile : binding.profiles)
        if (profile.peer_name == name) return true;
    return false;
}

Result<Message> load_published_conversation(const std::string& database, const Binding& binding,
                                            const std::string& id) {
    // Every failure below gives this one code, so the result never reveals which step failed.
    const auto unavailable = [] { return CodedError::code("catalog_conversation_unavailable"); };
    auto connection = open_mailbox_readonly(database);
    if (!connection) return unavailable();
    // The message is read and checked inside a transaction that is held until return.
    auto snapshot = SqliteTransaction::begin(*connection, "BEGIN");
    if (!snapshot) return unavailable();
    auto canonical = parse_uuid(id);
    // An ID that does not parse as a UUID is refused just like a missing message; the lookup uses
    // the parsed form.
    if (!canonical) return unavailable();
    auto message = load_message(*connection, *canonical, binding.sender);
    if (!message) return unavailable();
    const Row& row = message->row;
    const std::string& other = row.sender == binding.sender ? row.recipient : row.sender;
    if (!is_published_name(binding, other)) return unavailable();
    return std::move(*message);
}

Result<Json> published_listing(const std::string& database, const Binding& binding, ListingKind kind,
                               const PageRequest& page, bool bodies) {
    MIVAK_TRY(SqliteConnection connection, open_mailbox_readonly(database));
    MIVAK_TRY(MessagePage listing, read_message_page(connection, published_clause(kind),
                                                     {binding.sender, published_names_json(binding)}, page));
    // Sent listings drop their bodies unless asked; inbox rows stay as the page reader returned
    // them.
    if (kind == ListingKind::sent && !bodies) strip_listed_bodies(listing.messages);
    std::optional<Json> last_seq;
    if (!listing.messages.empty()) last_seq = listing.messages.back().value("seq", Json());
    // A next page is offered only when the page is not empty and at least one row was omitted.
    bool more = last_seq && listing.omitted >= 1;
    try {
        Json document = list_summary_json(std::move(listing));
        if (more) document["next_page"] = next_page_text(kind, page, *last_seq, bodies);
        return document;
    } catch (const nlohmann::json::exception&) {
        return CodedError::code("invalid_json");
    }
}

}  // namespace mivak
