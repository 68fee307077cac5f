/*
 * Turns a receiver binding into the address of its bound session, then inspects that session:
 * through the bound socket when one is saved, otherwise by a presence check.
 */
#include "adapters/codex/receive/receiver_target.hpp"

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_adapter.hpp"
#include "adapters/codex/thread_operations.hpp"
#include "text.hpp"

namespace mivak {

NativeAddress binding_address(const ReceiverBinding& binding) {
    NativeAddress address;
    address.session_id = binding.session;
    address.workspace = to_valid_utf8(binding.workspace.native());
    if (binding.codex_socket) address.socket = to_valid_utf8(binding.codex_socket->path.native());
    return address;
}

Result<Json> inspect_codex_target(const ReceiverBinding& binding) {
    NativeAddress address = binding_address(binding);
    if (binding.codex_socket) return connect_bound_session(address, *binding.codex_socket);
    return check_codex_presence(address);
}

// Only the owned code survives here, so any operating-system text carried by the original error is
// dropped.
CodedError adapter_error(const CodedError& error) { return CodedError::owned_code(owned_error_code(error)); }

}  // namespace mivak
