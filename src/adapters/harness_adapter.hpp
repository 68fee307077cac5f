// The interface through which everything reaches a native agent session, and the fixed table
// of its three implementations.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_types.hpp"
#include "store/records.hpp"

namespace mivak {

// A native peer's saved address.
struct NativeAddress {
    std::string session_id;
    std::string workspace;
    std::optional<std::string> socket;  // Codex only
    std::optional<std::string> url;     // OpenCode only

    bool operator==(const NativeAddress&) const = default;
};

// Asked once just before a notice is sent: nothing means the notice is still due.
using NotificationStateCheck = std::function<Result<std::optional<SkipReason>>()>;

// The options of `peer discover` that the discoveries read.
struct DiscoveryOptions {
    std::optional<std::string> workspace;
    std::vector<std::string> codex_sockets;
    std::vector<std::string> opencode_urls;
};

// What one discovery found: sessions, and the sources it consulted with their status.
struct DiscoveredSessions {
    std::vector<Json> sessions;
    std::vector<Json> sources;
};

// One stateless implementation per harness. Operations that this build cannot perform for a
// harness report the adapter as unavailable: an outcome "adapter_unavailable" that was not
// submitted, the error "adapter_unavailable", or a source with status "unavailable".
class HarnessAdapter {
public:
    virtual ~HarnessAdapter() = default;

    // The harness text stored in a native peer's `harness` column.
    virtual std::string_view harness() const = 0;

    // Checks the address that `peer add` gives and returns the address to store.
    virtual Result<NativeAddress> validate_address(const std::string& session_id, const std::string& workspace,
                                                   const std::optional<std::string>& socket,
                                                   const std::optional<std::string>& url) const = 0;

    // Delivers the notice text of a saved message; failures are outcomes.
    virtual NotificationOutcome deliver(const NativeAddress& address, const Row& message, const std::string& text,
                                        const NotificationStateCheck& state_check) const;

    // Withdraws a queued notice of an acknowledged message; by default the harness has no way
    // to withdraw one (no_notification_removal).
    virtual Cleanup withdraw_notification(const NativeAddress& address, const Row& message) const;

    // The evidence that the registered session is present.
    virtual Result<Json> check_presence(const NativeAddress& address) const;

    // The sessions this harness can see from this machine.
    virtual DiscoveredSessions discover_sessions(const DiscoveryOptions& options) const;
};

// Status "unsupported", detail "client_has_no_notification_removal", no queue ID.
Cleanup no_notification_removal();

// The harness kinds, numbered by their place in the adapter table.
enum class HarnessKind { codex = 0, claude = 1, opencode = 2 };

inline constexpr std::size_t kHarnessCount = 3;

// The fixed table: codex, claude, opencode.
const std::array<const HarnessAdapter*, kHarnessCount>& harness_adapters();
const HarnessAdapter& harness_adapter(HarnessKind kind);

// The first checks of the Codex and Claude Code addresses: the session id read as a UUID, no
// URL ("url_is_only_for_opencode"), and the workspace as its canonical directory.
Result<NativeAddress> uuid_session_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& url);

// The canonical harness text of a kind ("codex", "claude", "opencode").
std::string_view harness_text(HarnessKind kind);

}  // namespace mivak
