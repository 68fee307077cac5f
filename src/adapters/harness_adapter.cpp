/*
 * Gives the adapter interface its fallback behaviour and holds the single table of adapters. Every
 * base method answers as an unavailable adapter, so a subclass overrides only what its harness
 * supports. harness_adapter indexes the table by the kind's numeric value, and harness_text reads
 * the text back from that adapter.
 */
#include "adapters/harness_adapter.hpp"

#include <nlohmann/json.hpp>

#include "adapters/claude/claude_adapter.hpp"
#include "adapters/codex/codex_adapter.hpp"
#include "adapters/opencode/opencode_adapter.hpp"
#include "paths.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

constexpr const char* kAdapterUnavailable = "adapter_unavailable";

}  // namespace

NotificationOutcome HarnessAdapter::deliver(const NativeAddress&, const Row&, const std::string&,
                                            const NotificationStateCheck&) const {
    return outcome_not_submitted(kAdapterUnavailable);
}

Cleanup HarnessAdapter::withdraw_notification(const NativeAddress&, const Row&) const {
    return no_notification_removal();
}

Result<Json> HarnessAdapter::check_presence(const NativeAddress&) const {
    return CodedError::code(kAdapterUnavailable);
}

// The source still names its harness through the virtual harness(), so a report shows which
// harness could not be searched; the session list stays empty.
DiscoveredSessions HarnessAdapter::discover_sessions(const DiscoveryOptions&) const {
    Json source = Json::object();
    source["harness"] = std::string(harness());
    source["status"] = "unavailable";
    source["detail"] = kAdapterUnavailable;
    return DiscoveredSessions{{}, {std::move(source)}};
}

Cleanup no_notification_removal() {
    return Cleanup{CleanupStatus::unsupported, "client_has_no_notification_removal", std::nullopt};
}

// Function-local statics are built on the first call, thread-safely, and live until the program
// exits, so the references handed out never dangle; the order here must match the HarnessKind
// values 0, 1 and 2.
const std::array<const HarnessAdapter*, kHarnessCount>& harness_adapters() {
    static const CodexAdapter codex;
    static const ClaudeAdapter claude;
    static const OpenCodeAdapter opencode;
    static const std::array<const HarnessAdapter*, kHarnessCount> table = {&codex, &claude, &opencode};
    return table;
}

const HarnessAdapter& harness_adapter(HarnessKind kind) {
    return *harness_adapters()[static_cast<std::size_t>(kind)];
}

Result<NativeAddress> uuid_session_address(const std::string& session_id, const std::string& workspace,
                                           const std::optional<std::string>& url) {
    NativeAddress address;
    // The UUID check runs before the URL check, so a bad session ID is reported ahead of a stray
    // URL; the workspace is canonicalised last.
    MIVAK_TRY(address.session_id, parse_uuid(session_id));
    if (url) return CodedError::code("url_is_only_for_opencode");
    MIVAK_TRY(address.workspace, canonical_workspace(workspace));
    return address;
}

std::string_view harness_text(HarnessKind kind) { return harness_adapter(kind).harness(); }

}  // namespace mivak
