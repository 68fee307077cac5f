/*
 * Withdraws a queued notice. The queue id is read back out of the message's saved notification
 * detail, the route is chosen by whether the address has a socket, and "thread/queue/delete" is
 * sent once. Each result becomes a Cleanup status. A notice is pending while its submission has no
 * finish time, and skipped when there is no confirmed receipt. It is unavailable when the id or
 * the connection fails, and unknown when the request or its receipt fails. Otherwise the receipt's
 * "deleted" flag makes it removed or absent.
 */
#include "adapters/codex/withdrawal.hpp"

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/rpc/rpc_connection.hpp"
#include "adapters/codex/state_database.hpp"
#include "adapters/codex/thread_operations.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// The same text as the prefix queue_with_app_server writes into its receipt.
constexpr std::string_view kAppServerPrefix = "codex_queued:";
constexpr std::string_view kCliPrefix = "codex_cli_queued:";

Cleanup cleanup(CleanupStatus status, std::optional<std::string> detail, std::optional<std::string> queue_id = {}) {
    return Cleanup{status, std::move(detail), std::move(queue_id)};
}

Cleanup unavailable(const CodedError& error) { return cleanup(CleanupStatus::unavailable, owned_error_code(error)); }

// An empty socket string counts as no socket, so the command-line route is taken.
bool has_socket(const NativeAddress& address) { return address.socket && !address.socket->empty(); }

// The queue id of the receipt saved for the address's current route, when delivery confirmed one.
std::optional<std::string> confirmed_queue_id(const NativeAddress& address, const Row& message) {
    // The prefix follows the address's current route. "codex_queued:abc" gives "abc" for a socket
    // address, but nothing for an address without a socket.
    std::string_view prefix = has_socket(address) ? kAppServerPrefix : kCliPrefix;
    if (message.submission != Submission::submitted || !message.notification_detail) return std::nullopt;
    std::string_view detail = *message.notification_detail;
    // substr clamps its length, so a detail shorter than the prefix simply fails the comparison.
    if (detail.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(detail.substr(prefix.size()));
}

// An open connection to the app-server that can delete the item: the peer's own for a socket
// address, else a private stdio app-server once the thread is confirmed in the state database.
Result<RpcConnectionPtr> connect_for_withdrawal(const NativeAddress& address) {
    if (has_socket(address)) {
        // No bound identity check is made here; the thread read confirms the peer serves the right
        // thread.
        MIVAK_TRY(RpcConnectionPtr connection, connect_websocket_app_server(*address.socket, std::nullopt));
        MIVAK_TRY_STATUS(read_codex_thread(*connection, address));
        return connection;
    }
    MIVAK_TRY(std::filesystem::path db_path, codex_state_db_path());
    // A private app-server is spawned only after the thread is confirmed in the state database.
    MIVAK_TRY_STATUS(check_codex_state_thread(address, db_path));
    return spawn_stdio_app_server();
}

Json queue_delete_params(const NativeAddress& address, const std::string& queue_id) {
    Json params = Json::object();
    params["threadId"] = address.session_id;
    params["queuedSubmissionId"] = queue_id;
    return params;
}

}  // namespace

Cleanup withdraw_codex_notification(const NativeAddress& address, const Row& message) {
    // A started notification with no finish time may or may not have been queued, so nothing is
    // deleted yet.
    if (message.notification_started_at && !message.notification_finished_at)
        return cleanup(CleanupStatus::pending, "notification_submission_has_no_completion_receipt");
    auto queue_id = confirmed_queue_id(address, message);
    if (!queue_id) return cleanup(CleanupStatus::skipped, "no_confirmed_queue_receipt");
    if (!has_socket(address)) {
        // A command-line queue id must parse as a UUID, and parse_uuid's result replaces it.
        auto canonical = parse_uuid(*queue_id);
        if (!canonical) return cleanup(CleanupStatus::unavailable, "codex_cli_invalid_queue_id");
        queue_id = std::move(*canonical);
    }

    auto connection = connect_for_withdrawal(address);
    if (!connection) return unavailable(connection.error());
    // The connection is moved into request_once and used for this one request.
    auto result = request_once(std::move(*connection), "thread/queue/delete", queue_delete_params(address, *queue_id));
    if (!result) return cleanup(CleanupStatus::unknown, owned_error_code(result.error()));
    const Json* deleted = nullptr;
    if (result->is_object()) {
        auto found = result->find("deleted");
        if (found != result->end()) deleted = &*found;
    }
    // A result that is not an object, or a "deleted" that is missing or not a boolean, leaves the
    // outcome unknown.
    if (!deleted || !deleted->is_boolean()) return cleanup(CleanupStatus::unknown, "codex_queue_delete_receipt_invalid");
    // true is removed and false is absent; the queue id is reported in both cases.
    return cleanup(deleted->get<bool>() ? CleanupStatus::removed : CleanupStatus::absent, std::nullopt, *queue_id);
}

}  // namespace mivak
