// The Codex session a receiver binding names: its address, and a look at it that wakes nothing.
#pragma once

#include "adapters/codex/receive/receive_state.hpp"
#include "adapters/harness_adapter.hpp"

namespace mivak {

// The bound session's address: session, workspace and the bound socket's path (each path as
// text, invalid UTF-8 replaced by U+FFFD); never a URL.
NativeAddress binding_address(const ReceiverBinding& binding);

// The evidence of the bound session: through the bound socket, which must still be the saved
// one, when there is one; else in Codex's state database. Never submits anything.
Result<Json> inspect_codex_target(const ReceiverBinding& binding);

// An error of the Codex adapter as the receiver reports it: by its code, even when it is an
// operating-system error (the receiver's own system calls show the system's text instead).
CodedError adapter_error(const CodedError& error);

}  // namespace mivak
