// Finding the Codex sessions of this machine: the loaded threads of app-server sockets, and the
// command-line sessions holding a writer lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/codex/rpc/rpc_connection.hpp"
#include "adapters/harness_adapter.hpp"
#include "store/sqlite.hpp"

namespace mivak {

using AppServerConnect = std::function<Result<RpcConnectionPtr>(const std::string& path)>;

// `codex_sockets` empty: the default control socket and the writer locks; otherwise those
// sockets only. Never fails: every failure is reported in a source entry.
DiscoveredSessions discover_codex_sessions(const std::vector<std::string>& codex_sockets);

// The time each socket's listing may take, counted from its connection.
inline constexpr std::chrono::seconds kCodexDiscoveryBudget{15};

// One source entry per distinct socket (paths resolved), with the live loaded threads each
// confirms through "thread/read"; sockets are asked one after another.
DiscoveredSessions discover_app_server_sessions(const std::vector<std::string>& socket_paths,
                                                const AppServerConnect& connect,
                                                std::chrono::nanoseconds budget = kCodexDiscoveryBudget);

// The command-line sessions whose lock file in `lock_directory` a process holds a writer lock
// on, with their workspace from the state database; exactly one source entry.
DiscoveredSessions discover_codex_writers(const std::filesystem::path& lock_directory);

// The app-server sessions, then the writer sessions no app-server session has the same
// (session_id, workspace) as; the writer source after the app-server sources.
DiscoveredSessions merge_codex_discovery(DiscoveredSessions app_servers, std::optional<DiscoveredSessions> writers);

// Columns 0 to 3 of the current row through sql_value_json; the first error ends the list.
Result<std::vector<Json>> row_json_values(const SqliteStatement& statement);

}  // namespace mivak
