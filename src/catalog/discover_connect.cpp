#include "catalog/discover_connect.hpp"

#include <signal.h>

#include "catalog/binding/expectation.hpp"
#include "catalog/text_rules.hpp"
#include "json_output.hpp"

namespace mivak {

namespace {

// The longest profile text `connect` takes.
constexpr std::size_t connect_profile_limit = 128;

}  // namespace

Status discover(const cli::Browse& arguments) {
    MIVAK_TRY(DiscoverySnapshot snapshot, run_catalog_discover(arguments));
    return print_json_line(snapshot.document);
}

Status connect(const cli::Connect& arguments, std::optional<StopSignalGuard>& stop_signals) {
    MIVAK_TRY_STATUS(check_catalog_text(arguments.profile, connect_profile_limit));
    MIVAK_TRY(DiscoverySnapshot snapshot, run_catalog_discover(arguments.browse));
    MIVAK_TRY(SelectedProfile selected, select_profile(std::move(snapshot), arguments.profile));
    return serve_selected_profile(selected, stop_signals);
}

Binding expected_binding(const SelectedProfile& selected) {
    const TrustedDevice& device = selected.device;
    return Binding{1, device.device_id, device.mailbox_id, device.generation, device.sender, {selected.profile}};
}

Status serve_selected_profile(const SelectedProfile& selected, std::optional<StopSignalGuard>& stop_signals) {
    Binding expected = expected_binding(selected);
    // Dropping the guard clears the flag: a stop that came after discovery's last check must
    // end the command here rather than be forgotten.
    if (stop_requested()) return CodedError::interrupted();
    stop_signals.reset();
    // SIGINT now belongs to the MCP server, which ignores it; until its handlers are in place,
    // a Ctrl-C must not end the process either.
    ::signal(SIGINT, SIG_IGN);
    if (serve_connector_endpoint(selected.route, std::move(expected)))
        return CodedError::code("catalog_mcp_failed");
    return {};
}

}  // namespace mivak
