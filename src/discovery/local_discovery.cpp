/*
 * Runs each selected harness discovery in turn, concatenates their sessions and sources, and
 * passes them with the workspace filter to discovery_report. discovery_exit_status then derives
 * the command's exit status from the sources alone.
 */
#include "discovery/local_discovery.hpp"

#include <nlohmann/json.hpp>

#include "discovery/discovery_report.hpp"

namespace mivak {

std::string discovery_workspace_filter(const std::string& workspace) {
    return discovery_workspace_text(workspace);
}

Json discover_local_sessions(std::optional<HarnessKind> harness, const DiscoveryOptions& options) {
    std::vector<Json> sessions;
    std::vector<Json> sources;
    for (HarnessKind kind : {HarnessKind::claude, HarnessKind::codex, HarnessKind::opencode}) {
        if (harness && *harness != kind) continue;
        DiscoveredSessions found = harness_adapter(kind).discover_sessions(options);
        std::move(found.sessions.begin(), found.sessions.end(), std::back_inserter(sessions));
        std::move(found.sources.begin(), found.sources.end(), std::back_inserter(sources));
    }
    return discovery_report(std::move(sessions), std::move(sources), options.workspace);
}

// One source whose status is missing or is anything other than "unavailable" is enough for 0. An
// empty array gives 2, because the loop finds no such source.
int discovery_exit_status(const Json& report) {
    auto sources = report.find("sources");
    if (sources == report.end() || !sources->is_array()) return 2;
    for (const Json& source : *sources) {
        auto status = source.find("status");
        if (status == source.end() || *status != "unavailable") return 0;
    }
    return 2;
}

}  // namespace mivak
