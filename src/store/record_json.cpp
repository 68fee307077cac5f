/*
 * Turns the shared records (messages, pages, cleanups, peers) into JSON values and reads messages
 * and peers back from JSON. Writers fill an object key by key; readers first check the value's
 * kind and its required keys, then read one field at a time through small read_* helpers and stop
 * at the first bad field. Each error's text follows a fixed form such as "missing field `id`" or
 * "invalid type: number, expected a string". Enum texts are read by their position in a table, so
 * each table must list its texts in the enum's declaration order. write_peer_pretty writes a peer
 * by hand into a string the caller is building, indented by two spaces per level.
 */
#include "store/record_json.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_strict.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// JSON has no form for NaN or infinity, so those times are written as null; a finite 1.5 stays
// 1.5.
Json time_value(double seconds) { return std::isfinite(seconds) ? Json(seconds) : Json(nullptr); }

Json optional_time_value(const std::optional<double>& seconds) {
    return seconds ? time_value(*seconds) : Json(nullptr);
}

// The ten keys that a message and its answer share.
void add_row_members(Json& object, const Row& row) {
    object["seq"] = row.seq;
    object["id"] = row.id;
    object["sender"] = row.sender;
    object["recipient"] = row.recipient;
    object["in_reply_to"] = json_optional_string_value(row.in_reply_to);
    object["body"] = row.body;
    object["created_at"] = time_value(row.created_at);
    object["ack_at"] = optional_time_value(row.ack_at);
    object["submission"] = submission_state_name(row.submission);
    object["notification_detail"] = json_optional_string_value(row.notification_detail);
}

// Used for the message's own row and for its reply, so both objects carry the same ten keys.
Json row_json(const Row& row) {
    Json object = Json::object();
    add_row_members(object, row);
    return object;
}

CodedError read_error(std::string message) { return CodedError::owned_code(std::move(message)); }

// For example, a number where a string is wanted gives "invalid type: number, expected a string".
CodedError invalid_type(const Json& value, std::string_view expected) {
    return read_error("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
}

CodedError missing_field(std::string_view key) {
    return read_error("missing field `" + std::string(key) + "`");
}

// Reads a text that must be one of `texts`, returning its index.
template <std::size_t N>
Result<std::size_t> read_variant(const Json& value, const std::string_view (&texts)[N]) {
    // Returns the position of the match, so "pull" in {"native", "pull"} gives 1. A text that does
    // not match gives, for example, "unknown variant `x`, expected one of `native`, `pull`", where
    // only the first entry has no leading comma.
    if (!value.is_string()) return invalid_type(value, "a string");
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return i;
    std::string message = "unknown variant `" + text + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) message += (i ? ", `" : "`") + std::string(texts[i]) + "`";
    return read_error(std::move(message));
}

Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const Json* value) {
    // A missing key and an explicit null both give an empty optional; any other value must be a
    // string.
    if (!value || value->is_null()) return std::optional<std::string>();
    MIVAK_TRY(std::string text, read_text(*value));
    return std::optional<std::string>(std::move(text));
}

Result<double> read_time(const Json& value) {
    // Integer JSON numbers pass the is_number check as well and are converted to double, so 5
    // reads as 5.0.
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
}

Result<std::optional<double>> read_optional_time(const Json* value) {
    if (!value || value->is_null()) return std::optional<double>();
    MIVAK_TRY(double seconds, read_time(*value));
    return std::optional<double>(seconds);
}

Result<std::int64_t> read_seq(const Json& value) {
    // Unsigned values are checked first so that anything above the int64 maximum fails instead of
    // wrapping. For example, 9223372036854775808 is rejected, while negative integers take the
    // signed branch; floats such as 1.0 match neither branch and fail.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return read_error("invalid value: integer out of range for i64");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return invalid_type(value, "i64");
}

// The pointer refers into `object`, so it is valid only while that JSON value lives and is not
// changed.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Reads a Row from the members of `object`, ignoring keys of no Row field.
Result<Row> row_from_members(const Json& object) {
    static constexpr std::string_view kRequired[] = {"seq",  "id",         "sender",    "recipient",
                                                     "body", "created_at", "submission"};
    // All required keys are checked before any value is read. {"seq": "x"} with no "id" therefore
    // reports "missing field `id`" rather than the wrong type of seq.
    for (auto key : kRequired)
        if (!member(object, key)) return missing_field(key);
    Row row;
    // Dereferencing is sound here because of the presence check above. Optional keys pass the
    // possibly null pointer straight to the read_optional_* helpers.
    MIVAK_TRY(row.seq, read_seq(*member(object, "seq")));
    MIVAK_TRY(row.id, read_text(*member(object, "id")));
    MIVAK_TRY(row.sender, read_text(*member(object, "sender")));
    MIVAK_TRY(row.recipient, read_text(*member(object, "recipient")));
    MIVAK_TRY(row.in_reply_to, read_optional_text(member(object, "in_reply_to")));
    MIVAK_TRY(row.body, read_text(*member(object, "body")));
    MIVAK_TRY(row.created_at, read_time(*member(object, "created_at")));
    MIVAK_TRY(row.ack_at, read_optional_time(member(object, "ack_at")));
    MIVAK_TRY(row.submission, read_submission(*member(object, "submission")));
    MIVAK_TRY(row.notification_started_at, read_optional_time(member(object, "notification_started_at")));
    MIVAK_TRY(row.notification_finished_at, read_optional_time(member(object, "notification_finished_at")));
    MIVAK_TRY(row.notification_detail, read_optional_text(member(object, "notification_detail")));
    MIVAK_TRY(row.wait_returned_at, read_optional_time(member(object, "wait_returned_at")));
    return row;
}

// Only "status" is required; "detail" and "queue_id" may be missing or null.
Result<Cleanup> cleanup_from_json(const Json& object) {
    const Json* status = member(object, "status");
    if (!status) return missing_field("status");
    Cleanup cleanup;
    MIVAK_TRY(cleanup.status, read_cleanup_status(*status));
    MIVAK_TRY(cleanup.detail, read_optional_text(member(object, "detail")));
    MIVAK_TRY(cleanup.queue_id, read_optional_text(member(object, "queue_id")));
    return cleanup;
}

// Each depth level is two spaces, so depth 2 gives four spaces.
void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

}  // namespace

// The written "state" depends only on whether a reply exists, not on message.state.
// "notification_cleanup" and "wait_ended" appear only when set.
Json message_row_json(const Message& message) {
    Json object = row_json(message.row);
    // The "reply" key is always present: null without a reply.
    object["reply"] = message.reply ? row_json(*message.reply) : Json(nullptr);
    object["state"] = message_state_text(message.reply ? MessageState::reply_received : MessageState::saved);
    if (message.notification_cleanup) object["notification_cleanup"] = cleanup_json(*message.notification_cleanup);
    if (message.wait_ended) object["wait_ended"] = *message.wait_ended;
    return object;
}

// The page is taken by value so its message vector can be moved into the JSON array instead of
// copied.
Json list_summary_json(MessagePage page) {
    Json object = Json::object();
    object["messages"] = Json(std::move(page.messages));
    object["total"] = page.total;
    object["omitted"] = page.omitted;
    return object;
}

Json cleanup_json(const Cleanup& cleanup) {
    Json object = Json::object();
    object["status"] = cleanup_status_text(cleanup.status);
    if (cleanup.detail) object["detail"] = *cleanup.detail;
    if (cleanup.queue_id) object["queue_id"] = *cleanup.queue_id;
    return object;
}

Json submission_state_name(Submission submission) { return Json(submission_text(submission)); }

// Native peers leave out "delivery". peer_from_json then keeps Peer's default of native, so the
// two round-trip.
Json peer_json(const Peer& peer) {
    Json object = Json::object();
    object["name"] = peer.name;
    object["harness"] = peer.harness;
    object["session_id"] = json_optional_string_value(peer.session_id);
    object["workspace"] = json_optional_string_value(peer.workspace);
    object["socket"] = json_optional_string_value(peer.socket);
    object["url"] = json_optional_string_value(peer.url);
    object["retired_at"] = optional_time_value(peer.retired_at);
    if (peer.delivery == Delivery::pull) object["delivery"] = "pull";
    return object;
}

// For example, depth 1, first_member false and key "alice" append ",\n  \"alice\": {", then each
// member on its own line indented four spaces, then "\n  }".
void write_peer_pretty(std::string& out, std::size_t depth, bool first_member, std::string_view key,
                       const Peer& peer) {
    out += first_member ? "\n" : ",\n";
    append_indent(out, depth);
    out += json_string_value(key).dump();
    out += ": {";
    bool first = true;
    const Json object = peer_json(peer);
    for (const auto& [name, value] : object.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        append_indent(out, depth + 1);
        out += json_string_value(name).dump();
        out += ": ";
        // Values are dumped compactly, and invalid UTF-8 inside strings is replaced rather than
        // throwing.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "\n";
    append_indent(out, depth);
    out += "}";
}

Result<Message> message_from_json(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct Message");
    Message message;
    bool has_state = false;
    // Keys other than the four handled here are skipped in this loop; row fields are read from the
    // same object afterwards.
    for (const auto& [key, item] : value.items()) {
        if (key == "reply") {
            if (item.is_null()) continue;
            if (!item.is_object()) return invalid_type(item, "struct Row");
            MIVAK_TRY(message.reply, row_from_members(item));
        } else if (key == "state") {
            MIVAK_TRY(message.state, read_message_state(item));
            has_state = true;
        } else if (key == "notification_cleanup") {
            if (item.is_null()) continue;
            if (!item.is_object()) return invalid_type(item, "struct Cleanup");
            MIVAK_TRY(message.notification_cleanup, cleanup_from_json(item));
        } else if (key == "wait_ended") {
            // The item's address is passed so that a null "wait_ended" reads as empty, while a
            // non-string value fails.
            MIVAK_TRY(message.wait_ended, read_optional_text(&item));
        }
    }
    // "state" is required on read, even though a missing reply or cleanup is allowed; errors in
    // the row's own fields are reported only after this check.
    if (!has_state) return missing_field("state");
    MIVAK_TRY(message.row, row_from_members(value));
    return message;
}

Result<Peer> read_peer_json(std::string_view text) {
    MIVAK_TRY(Json value, parse_json_without_duplicates(text));
    return peer_from_json(value);
}

Result<Peer> peer_from_json(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct Peer");
    // Only "name" and "harness" must be present; every other peer field is optional.
    for (auto key : {"name", "harness"})
        if (!member(value, key)) return missing_field(key);
    Peer peer;
    MIVAK_TRY(peer.name, read_text(*member(value, "name")));
    MIVAK_TRY(peer.harness, read_text(*member(value, "harness")));
    MIVAK_TRY(peer.session_id, read_optional_text(member(value, "session_id")));
    MIVAK_TRY(peer.workspace, read_optional_text(member(value, "workspace")));
    MIVAK_TRY(peer.socket, read_optional_text(member(value, "socket")));
    MIVAK_TRY(peer.url, read_optional_text(member(value, "url")));
    MIVAK_TRY(peer.retired_at, read_optional_time(member(value, "retired_at")));
    // A missing "delivery" keeps the default, native.
    if (const Json* delivery = member(value, "delivery")) {
        MIVAK_TRY(peer.delivery, read_delivery(*delivery));
    }
    return peer;
}

Result<Delivery> read_delivery(const Json& value) {
    static constexpr std::string_view kTexts[] = {"native", "pull"};
    MIVAK_TRY(std::size_t index, read_variant(value, kTexts));
    // The index is cast straight to the enum, which declares native then pull.
    return static_cast<Delivery>(index);
}

Result<Submission> read_submission(const Json& value) {
    // Position gives the enum value, so "submitted" at index 2 maps to Submission::submitted.
    static constexpr std::string_view kTexts[] = {"not_submitted", "submission_unknown", "submitted"};
    MIVAK_TRY(std::size_t index, read_variant(value, kTexts));
    return static_cast<Submission>(index);
}

Result<CleanupStatus> read_cleanup_status(const Json& value) {
    static constexpr std::string_view kTexts[] = {"skipped", "unsupported", "pending", "removed",
                                                  "absent",  "unknown",     "unavailable"};
    MIVAK_TRY(std::size_t index, read_variant(value, kTexts));
    return static_cast<CleanupStatus>(index);
}

Result<MessageState> read_message_state(const Json& value) {
    static constexpr std::string_view kTexts[] = {"saved", "reply_received"};
    MIVAK_TRY(std::size_t index, read_variant(value, kTexts));
    return static_cast<MessageState>(index);
}

Json json_string_value(std::string_view text) { return Json(std::string(text)); }

Json json_optional_string_value(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// An empty path is written as null, the same as a missing one. A non-empty path must be valid
// UTF-8 in its native form to become a JSON string.
Result<Json> json_optional_path_value(const std::optional<std::filesystem::path>& path) {
    if (!path || path->empty()) return Json(nullptr);
    if (!is_valid_utf8(path->native())) return CodedError::code("path contains invalid UTF-8 characters");
    return Json(path->native());
}

}  // namespace mivak
