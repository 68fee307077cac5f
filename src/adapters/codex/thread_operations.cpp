/*
 * Works on one Codex thread through an app-server over RPC. "thread/read" confirms the thread's
 * id, working directory and live status, and "thread/queue/add" queues one text item whose echoed
 * client message id must match. queue_with_app_server runs connect, read, the caller's state
 * check, an interruption check and then the add. It turns every result into a NotificationOutcome
 * split at the moment the request goes out: earlier failures are not_submitted, later ones
 * submission_unknown. connect_bound_session reads a thread through a previously bound socket and
 * then checks the socket is still that one.
 */
#include "adapters/codex/thread_operations.hpp"

#include <nlohmann/json.hpp>

#include "interrupt_flag.hpp"
#include "json_output.hpp"

namespace mivak {

namespace {

constexpr std::string_view kQueuedPrefix = "codex_queued:";

// Returns a pointer into `object`, or null when the key is absent; the pointer is valid only while
// `object` lives.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Json thread_read_params(const NativeAddress& address) {
    Json params = Json::object();
    params["threadId"] = address.session_id;
    params["includeTurns"] = false;
    return params;
}

Json queue_add_params(const NativeAddress& address, const std::string& message_id, const std::string& text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = text;
    Json params = Json::object();
    params["threadId"] = address.session_id;
    params["clientUserMessageId"] = message_id;
    // The input is a one-element array holding a single text item.
    params["input"] = Json::array({std::move(item)});
    return params;
}

// The receipt of a "thread/queue/add" result: the queued item's id, or the code of what is
// wrong with the echo.
Result<std::string> queued_submission_id(const Json& result, const std::string& message_id) {
    const Json* queued = result.is_object() ? member(result, "queuedSubmission") : nullptr;
    // A missing or wrongly shaped part of the receipt is "invalid_client_data".
    if (!queued || !queued->is_object()) return CodedError::code("invalid_client_data");
    const Json* echo = member(*queued, "clientUserMessageId");
    if (!echo) return CodedError::code("invalid_client_data");
    // An echo that is present but differs, such as "m2" for message "m1", or is not a string, is a
    // mismatch rather than bad data.
    if (!echo->is_string() || echo->get_ref<const std::string&>() != message_id)
        return CodedError::code("codex_queue_receipt_mismatch");
    const Json* id = member(*queued, "id");
    if (!id || !id->is_string()) return CodedError::code("invalid_client_data");
    return id->get<std::string>();
}

Result<RpcConnectionPtr> connect_to_thread_socket(const std::string& socket_path, const std::optional<BoundSocket>& bound) {
    // When `bound` is given, its path is used and `socket_path` is ignored.
    if (bound) return connect_websocket_app_server(bound->path.native(), bound);
    return connect_websocket_app_server(socket_path, std::nullopt);
}

}  // namespace

// "systemError" is known but not live, so read_codex_thread reports such a thread as not loaded.
bool is_live_thread_status(std::string_view type) { return type == "idle" || type == "active"; }

bool is_known_thread_status(std::string_view type) { return is_live_thread_status(type) || type == "systemError"; }

Result<Json> read_codex_thread(RpcConnection& connection, const NativeAddress& address) {
    MIVAK_TRY(Json result, connection.request("thread/read", thread_read_params(address)));
    const Json* thread = result.is_object() ? member(result, "thread") : nullptr;
    if (!thread || !thread->is_object()) return CodedError::code("invalid_client_data");
    const Json* id = member(*thread, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != address.session_id)
        return CodedError::code("recipient_identity_changed");
    const Json* cwd = member(*thread, "cwd");
    if (!json_path_equals(cwd, address.workspace)) return CodedError::code("recipient_identity_changed");
    const Json* status = member(*thread, "status");
    // A missing status means the thread is not loaded, while a status that is not an object is bad
    // data.
    if (!status) return CodedError::code("recipient_not_loaded");
    if (!status->is_object()) return CodedError::code("invalid_client_data");
    const Json* type = member(*status, "type");
    // Any type other than "idle" or "active", "systemError" included, gives
    // "recipient_not_loaded".
    if (!type || !type->is_string() || !is_live_thread_status(type->get_ref<const std::string&>()))
        return CodedError::code("recipient_not_loaded");

    Json evidence = Json::object();
    evidence["harness"] = "codex";
    evidence["session_id"] = *id;
    evidence["workspace"] = *cwd;
    evidence["status"] = *type;
    return evidence;
}

NotificationOutcome queue_with_app_server(const NativeAddress& address, const std::string& socket_path,
                                          const std::string& message_id, const std::string& text,
                                          const NotificationStateCheck& state_check,
                                          const std::optional<BoundSocket>& bound) {
    auto connection = connect_to_thread_socket(socket_path, bound);
    // Until the add request is written, every failure is "not submitted".
    if (!connection) return outcome_not_submitted(owned_error_code(connection.error()));
    auto thread = read_codex_thread(**connection, address);
    if (!thread) return outcome_not_submitted(owned_error_code(thread.error()));
    // The state check runs after the thread read, with the connection still open, so a change in
    // the store is caught just before sending.
    auto state = state_check();
    if (!state) return outcome_not_submitted(owned_error_code(state.error()));
    // A skip reason becomes the outcome's detail text.
    if (*state) return outcome_not_submitted(std::string(skip_reason_text(**state)));
    // An interruption before the request is written would otherwise leave an unsent notice
    // looking as if it might have been queued.
    if (interrupted_now()) return outcome_not_submitted("interrupted");

    auto result = (*connection)->request("thread/queue/add", queue_add_params(address, message_id, text));
    // From here on the request may have reached the server, so failures are reported as
    // "submission unknown".
    if (!result) return outcome_submission_unknown(owned_error_code(result.error()));
    auto receipt = queued_submission_id(*result, message_id);
    // The connection pointer is released once the result has been parsed; the receipt is already
    // extracted.
    connection->reset();
    if (!receipt) return outcome_submission_unknown(owned_error_code(receipt.error()));
    // withdrawal.cpp reads this prefix back to find the id of the queued item.
    return outcome_submitted(std::string(kQueuedPrefix) + *receipt);
}

Result<Json> connect_bound_session(const NativeAddress& address, const BoundSocket& bound) {
    MIVAK_TRY(RpcConnectionPtr connection, connect_websocket_app_server(bound.path.native(), bound));
    MIVAK_TRY(Json evidence, read_codex_thread(*connection, address));
    // This is checked after the read, so a socket replaced during the exchange fails the call even
    // though evidence was read.
    MIVAK_TRY_STATUS(check_server_socket_unchanged(bound));
    return evidence;
}

}  // namespace mivak
