/*
 * Delivers a notification text to a Codex session whose state database is given by path. Only a
 * file named state_5.sqlite is accepted. A state check bound to that store is built first and
 * passed on. Delivery goes through the bound app-server socket when one is given, else through
 * `codex queue` with that store.
 */
#include "adapters/codex/receive/codex_submission.hpp"

#include "adapters/codex/cli_queue.hpp"
#include "adapters/codex/state_database.hpp"
#include "adapters/codex/thread_operations.hpp"

namespace mivak {

NotificationOutcome deliver_to_codex_store_task(const NativeAddress& address, const std::string& message_id,
                                                const std::string& text, const std::filesystem::path& store_path,
                                                const std::optional<BoundSocket>& codex_socket) {
    if (store_path.filename() != "state_5.sqlite") return outcome_not_submitted("codex_store_name_unsupported");
    NotificationStateCheck state_check = recheck_codex_store(store_path, address);
    if (codex_socket)
        return queue_with_app_server(address, codex_socket->path.native(), message_id, text, state_check,
                                     codex_socket);
    return queue_with_codex_cli(address, text, state_check, store_path);
}

}  // namespace mivak
