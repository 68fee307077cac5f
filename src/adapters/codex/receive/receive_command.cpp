/*
 * Carries out the three forms of `receive` on a state directory. The watch validates the binding
 * its command line asks for and creates the directory if it is missing. It takes the exclusive
 * lock on "lock", then creates fresh state or resumes saved state that must match. It hands the
 * state and the still-held lock to run_receive_watch. Status reads the state under a shared lock
 * and reports it with evidence about the Codex target. Rebind, under the exclusive lock,
 * re-examines the saved socket path, checks the session is reachable through it, and saves the new
 * socket identity.
 */
#include "adapters/codex/receive/receive_command.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "adapters/codex/receive/private_files.hpp"
#include "adapters/codex/receive/receive_state.hpp"
#include "adapters/codex/receive/receiver_target.hpp"
#include "adapters/codex/receive/watch_supervisor.hpp"
#include "adapters/codex/thread_operations.hpp"
#include "json_output.hpp"
#include "mcp/child_call.hpp"
#include "os/unix/file_lock.hpp"
#include "paths.hpp"
#include "store/peers.hpp"
#include "store/record_json.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

CodedError fixed(const char* text) { return CodedError::code(text); }

// On failure the reason is wrapped in guidance for the operator; nothing is retried or started.
Result<BoundSocket> inspect_server_socket(const std::filesystem::path& path) {
    auto socket = stat_owned_socket(path);
    if (socket) return socket;
    return CodedError::owned_code(
        "Cannot inspect Codex server socket " + path.string() + ": " + owned_error_code(socket.error()) +
        ". No notification was attempted. Once the intended Codex server is available, inspect saved receiver "
        "state with receive status --state DIR before restarting or rebinding. Mivak does not start Codex.");
}

// The binding the watch's command line asks for, checked in the order the errors are reported.
Result<ReceiverBinding> given_binding(const cli::ReceiveWatch& watch) {
    ReceiverBinding binding;
    if (watch.mcp_command) {
        if (!watch.mcp_command->starts_with("/")) return fixed("--mcp-command needs an absolute executable path");
        // Paths are stored in resolved form, so the purely textual comparison in binding_eq sees
        // equal targets as equal.
        MIVAK_TRY(binding.mcp_command, canonical_path(*watch.mcp_command));
    }
    MIVAK_TRY(binding.session, parse_uuid(watch.session));
    MIVAK_TRY(binding.workspace, canonical_path(expand_tilde(watch.workspace)));
    if (watch.codex_socket) {
        if (!watch.codex_socket->starts_with("/")) return fixed("--codex-socket needs an absolute Unix socket path");
        MIVAK_TRY(binding.codex_socket, inspect_server_socket(normalize_path(*watch.codex_socket)));
    }
    if (!is_valid_peer_name(watch.peer)) return fixed("invalid_peer_name");
    binding.peer = watch.peer;
    struct stat status {};
    // stat follows links, so the canonical workspace must end at a directory.
    if (::stat(binding.workspace.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return fixed("Workspace must be a directory");
    binding.command = watch.connector;
    return binding;
}

// Any existing entry at the name is accepted here; open_state_lock then refuses it unless it is a
// private directory. A new directory gets 0700 so that it passes that check.
Status ensure_state_directory(const std::filesystem::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) return {};
    if (::mkdir(directory.c_str(), 0700) != 0) return CodedError::last_io();
    return {};
}

Result<State> load_state(const std::filesystem::path& directory) {
    MIVAK_TRY(UniqueFd file, open_receive_state(directory));
    return read_receive_state(std::move(file));
}

bool state_file_exists(const std::filesystem::path& directory) {
    struct stat status {};
    return ::stat((directory / state_file_name).c_str(), &status) == 0;
}

// A new state for the given binding, saved before anything runs.
Result<State> create_state(const std::filesystem::path& directory, ReceiverBinding binding) {
    // Any entry other than "lock" blocks creation. For example, a lone "state.tmp" left by an
    // interrupted write is kept for inspection rather than overwritten.
    MIVAK_TRY(bool has_state, state_dir_has_state(directory));
    if (has_state) return fixed("Use a new state directory; preserve unfinished state for inspection");
    State state;
    state.binding = std::move(binding);
    // The state is on disk before the watch starts, so a later run finds state.json and resumes
    // instead of creating.
    MIVAK_TRY_STATUS(write_receive_state(directory, state));
    return state;
}

// The saved state, after adopting a first --mcp-command or --codex-socket.
Result<State> resume_state(const std::filesystem::path& directory, const ReceiverBinding& given) {
    MIVAK_TRY(State state, load_state(directory));
    bool adopted = false;
    // Adoption only fills a field the saved binding lacks. A command line that omits a saved
    // --codex-socket, or names a different one, still differs below and is refused.
    if (given.mcp_command && !state.binding.mcp_command) {
        state.binding.mcp_command = given.mcp_command;
        adopted = true;
    }
    if (given.codex_socket && !state.binding.codex_socket) {
        state.binding.codex_socket = given.codex_socket;
        adopted = true;
    }
    if (state.version != 1 || !binding_eq(state.binding, given))
        return fixed(
            "Receiver binding changed; use receive status --state DIR, then receive rebind for an inspected "
            "replacement socket");
    // A pending entry means a submission began and its outcome was never recorded. Refusing here
    // keeps it from being submitted twice.
    if (state.pending)
        return CodedError::owned_code("Notification outcome unknown for " + *state.pending +
                                      ". Inspect the saved session and queue before recovery; this receiver will "
                                      "not submit it again.");
    // The file is rewritten only after every check passes, so a refused resume leaves it
    // untouched.
    if (adopted) MIVAK_TRY_STATUS(write_receive_state(directory, state));
    return state;
}

Status run_watch(const cli::ReceiveWatch& watch) {
    MIVAK_TRY(ReceiverBinding given, given_binding(watch));
    std::filesystem::path directory = resolve_path(watch.state);
    MIVAK_TRY_STATUS(ensure_state_directory(directory));
    MIVAK_TRY(UniqueFd lock, open_state_lock(directory, true));
    // A try-lock, so a second receiver on the same directory fails at once instead of waiting.
    MIVAK_TRY(bool locked, try_lock_file(lock.get(), LockMode::Exclusive));
    if (!locked) return fixed("Another receiver holds this state directory");
    Result<State> state = state_file_exists(directory) ? resume_state(directory, given)
                                                       : create_state(directory, std::move(given));
    if (!state) return std::move(state).error();
    // The lock moves into the watch and stays held while it runs.
    return run_receive_watch(directory, std::move(*state), std::move(lock));
}

// The saved state of a status or rebind, read under the lock it was given; "Unsupported
// receiver state version" for any version but 1.
Result<State> load_supported_state(const std::filesystem::path& directory) {
    MIVAK_TRY(State state, load_state(directory));
    if (state.version != 1) return fixed("Unsupported receiver state version");
    return state;
}

Json target_evidence(const ReceiverBinding& binding) {
    auto evidence = inspect_codex_target(binding);
    if (evidence) return std::move(*evidence);
    Json unavailable = Json::object();
    unavailable["status"] = "unavailable";
    unavailable["detail"] = owned_error_code(evidence.error());
    return unavailable;
}

Status run_status(const cli::Status& command) {
    std::filesystem::path directory = resolve_path(command.state);
    State state;
    bool lock_held = false;
    {
        // The lock file is never created here; a directory without one is an error, not new state.
        MIVAK_TRY(UniqueFd lock, open_state_lock(directory, false));
        MIVAK_TRY(bool locked, try_lock_file(lock.get(), LockMode::Shared));
        // When the shared lock cannot be had, another process holds the exclusive one, so the
        // state lock is reported as held.
        lock_held = !locked;
        // The state is read whether or not the shared lock was obtained.
        MIVAK_TRY(state, load_supported_state(directory));
    }  // the shared lock is released before Codex is contacted
    const ReceiverBinding& binding = state.binding;
    Json document = Json::object();
    document["peer"] = binding.peer;
    document["session"] = binding.session;
    MIVAK_TRY(document["workspace"], path_json_value(binding.workspace));
    document["state_lock_held"] = lock_held;
    document["pending"] = json_optional_string_value(state.pending);
    // With a pending entry: "in_flight" while another process holds the lock, "unknown" once no
    // one does, since no running receiver can still record its outcome.
    document["pending_status"] = !state.pending ? Json(nullptr) : Json(lock_held ? "in_flight" : "unknown");
    document["receipt_count"] = state.receipts.size();
    if (binding.codex_socket) {
        MIVAK_TRY(document["codex_socket"], path_json_value(binding.codex_socket->path));
    } else {
        document["codex_socket"] = nullptr;
    }
    // Target inspection never fails the status; its error becomes an "unavailable" object.
    document["target"] = target_evidence(binding);
    return print_json_line(document);
}

Status run_rebind(const cli::Rebind& command) {
    std::filesystem::path directory = resolve_path(command.state);
    MIVAK_TRY(UniqueFd lock, open_state_lock(directory, false));
    MIVAK_TRY(bool locked, try_lock_file(lock.get(), LockMode::Exclusive));
    // Rebinding needs the exclusive lock, which a running watch holds, so the watch must be
    // stopped first.
    if (!locked) return fixed("Stop the receiver before rebinding its state");
    MIVAK_TRY(State state, load_supported_state(directory));
    if (state.pending)
        return CodedError::owned_code("Notification outcome unknown for " + *state.pending +
                                      "; inspect the original queue, session and mailbox before recovery. Rebind "
                                      "cannot clear it.");
    if (!state.binding.codex_socket)
        return fixed("No saved socket binding; add the first --codex-socket with the original receive command");
    BoundSocket& saved = *state.binding.codex_socket;
    // The identity found now at the saved path, which may belong to a different server than the
    // one saved.
    MIVAK_TRY(BoundSocket current, inspect_server_socket(saved.path));
    // A session must be reachable through the current socket, and the unchanged check must pass,
    // before anything is saved.
    auto session = connect_bound_session(binding_address(state.binding), current);
    if (!session) return adapter_error(session.error());
    if (auto unchanged = check_server_socket_unchanged(current); !unchanged) return adapter_error(unchanged.error());
    // Compared before the overwrite. The saved path spelling is kept and only the identity fields
    // are taken from `current`.
    bool changed = !bound_socket_eq(saved, current);
    current.path = saved.path;
    saved = std::move(current);
    // An unchanged socket leaves the file as it was and still prints the event, with "changed"
    // false.
    if (changed) MIVAK_TRY_STATUS(write_receive_state(directory, state));

    Json document = Json::object();
    document["event"] = "rebound";
    document["changed"] = changed;
    document["peer"] = state.binding.peer;
    document["session"] = state.binding.session;
    MIVAK_TRY(document["workspace"], path_json_value(state.binding.workspace));
    document["receipt_count"] = state.receipts.size();
    MIVAK_TRY(document["codex_socket"], path_json_value(saved.path));
    return print_json_line(document);
}

}  // namespace

// Without a watch, the parsed command holds either a status or a rebind.
std::optional<std::string> run_receive_command(const cli::Receive& receive) {
    Status outcome;
    if (receive.watch) {
        outcome = run_watch(*receive.watch);
    } else if (const auto* status = std::get_if<cli::Status>(&*receive.command)) {
        outcome = run_status(*status);
    } else {
        outcome = run_rebind(std::get<cli::Rebind>(*receive.command));
    }
    if (outcome) return std::nullopt;
    return mcp::error_text(outcome.error());
}

}  // namespace mivak
