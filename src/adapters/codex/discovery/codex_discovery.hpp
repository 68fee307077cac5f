// Finding the Codex sessions of this machine: the loaded threads of app-server sockets, and the
// command-line sessions holding a writer lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/codex/rpc/rpc_connection.hpp"
#include "adapters/harness_adapter.hpp"

namespace mivak {

using AppServerConnect = std::function<Result<RpcConnectionPtr>(const std::string& path)>;

// `codex_sockets` empty: the default control socket and the writer locks; otherwise those
// sockets only. Never fails: every failure is reported in a source entry.
DiscoveredSessions discover_codex_sessions(const std::vector<std::string>& codex_sockets);

DiscoveredSessions discover_app_server_sessions(const std::vector<std::string>& socket_paths,
                                                const AppServerConnect& connect);
DiscoveredSessions discover_codex_writers(const std::filesystem::path& lock_directory);
DiscoveredSessions merge_codex_discovery(DiscoveredSessions app_servers, std::optional<DiscoveredSessions> writers);

}  // namespace mivak
