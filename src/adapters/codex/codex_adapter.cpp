/*
 * CodexAdapter sends each harness operation to the Codex helpers. codex_socket chooses the route
 * for delivery and presence: an address with a non-empty socket goes through the app server, and
 * any other address goes through the `codex queue` command and the state database.
 */
#include "adapters/codex/codex_adapter.hpp"

#include <nlohmann/json.hpp>

#include "adapters/codex/cli_queue.hpp"
#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/discovery/codex_discovery.hpp"
#include "adapters/codex/state_database.hpp"
#include "adapters/codex/thread_operations.hpp"
#include "adapters/codex/withdrawal.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace mivak {

Result<NativeAddress> CodexAdapter::validate_address(const std::string& session_id, const std::string& workspace,
                                                     const std::optional<std::string>& socket,
                                                     const std::optional<std::string>& url) const {
    MIVAK_TRY(NativeAddress address, uuid_session_address(session_id, workspace, url));
    // The socket is resolved with resolve_path once, at validation time, so later deliveries and
    // presence checks see the stored form. An empty socket leaves address.socket as
    // uuid_session_address set it.
    if (socket && !socket->empty()) address.socket = to_valid_utf8(resolve_path(*socket).native());
    return address;
}

NotificationOutcome CodexAdapter::deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                          const NotificationStateCheck& state_check) const {
    // Only the app-server route gets message.id; the CLI route passes just the text.
    if (auto socket = codex_socket(address))
        return queue_with_app_server(address, *socket, message.id, text, state_check, std::nullopt);
    // std::nullopt makes the CLI route resolve the state database from Codex's settings and pass
    // no sqlite_home override.
    return queue_with_codex_cli(address, text, state_check, std::nullopt);
}

Cleanup CodexAdapter::withdraw_notification(const NativeAddress& address, const Row& message) const {
    return withdraw_codex_notification(address, message);
}

Result<Json> CodexAdapter::check_presence(const NativeAddress& address) const { return check_codex_presence(address); }

DiscoveredSessions CodexAdapter::discover_sessions(const DiscoveryOptions& options) const {
    return discover_codex_sessions(options.codex_sockets);
}

std::optional<std::string> codex_socket(const NativeAddress& address) {
    // An empty socket string is treated the same as an absent one.
    if (!address.socket || address.socket->empty()) return std::nullopt;
    return address.socket;
}

Result<Json> check_codex_presence(const NativeAddress& address) {
    if (auto socket = codex_socket(address)) {
        // With a socket, presence is the thread read from a new app-server connection. Without
        // one, it is the thread found in the state database.
        MIVAK_TRY(RpcConnectionPtr connection, connect_websocket_app_server(*socket, std::nullopt));
        return read_codex_thread(*connection, address);
    }
    MIVAK_TRY(std::filesystem::path db_path, codex_state_db_path());
    return check_codex_state_thread(address, db_path);
}

}  // namespace mivak
