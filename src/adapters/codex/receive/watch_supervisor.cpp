/*
 * Runs the receiver's watch to its end. run_receive_watch inspects the bound session, resolves the
 * state database and takes a per-session lock beside it. It then runs supervise_watch on a
 * single-threaded io_context, with a one-thread pool for blocking submissions. supervise_watch
 * starts the signal listener, repeats connections with a growing delay until a stop or an error,
 * and then cancels and awaits outstanding mailbox checks. Each connection starts the connector,
 * hands its stdout to the stream handler, and cleans up and reaps it whatever the outcome.
 */
#include "adapters/codex/receive/watch_supervisor.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/receive/private_files.hpp"
#include "adapters/codex/receive/receiver_target.hpp"
#include "adapters/codex/receive/watch_stream.hpp"
#include "json_output.hpp"
#include "os/linux/group/async_group.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/owned_process_group.hpp"
#include "os/unix/file_lock.hpp"
#include "os/unix/termination_signals.hpp"
#include "paths.hpp"

namespace mivak {

using namespace asio::experimental::awaitable_operators;

namespace {

// Sets the stop token on the first SIGINT or SIGTERM; later ones change nothing while the
// listeners live.
asio::awaitable<void> listen_for_stop(std::shared_ptr<SignalStreams> signals, mcp::CancelToken stop) {
    constexpr auto outcome = asio::experimental::as_tuple(asio::use_awaitable);
    auto first = co_await (signals->interrupts.async_wait(outcome) || signals->terminations.async_wait(outcome));
    // A wait cancelled by the supervisor completes with an error, and the token is then left
    // alone; only a delivered signal sets stop.
    bool cancelled = first.index() == 0 ? static_cast<bool>(std::get<0>(std::get<0>(first)))
                                        : static_cast<bool>(std::get<0>(std::get<1>(first)));
    if (!cancelled) stop.cancel();
}

// A started connector: its process, the ownership of its group and the input pipe that stays
// open, unwritten, while it runs.
struct Connector {
    ChildProcess child;
    OwnedProcessGroup group;
    UniqueFd input;
};

Result<Connector> start_connector(const std::vector<std::string>& command) {
    // front() and begin() + 1 require a non-empty command: its first element is the program, the
    // rest are its arguments.
    std::vector<std::string> args(command.begin() + 1, command.end());
    MIVAK_TRY(ChildProcess child, spawn_in_new_group(command.front(), args,
                                                     SpawnOptions{ChildStream::Pipe, ChildStream::Pipe, ChildStream::Null}));
    // A failure drops the child, which kills it.
    MIVAK_TRY(OwnedProcessGroup group, own_process_group(static_cast<std::uint32_t>(child.pid())));
    // Holding stdin here keeps the connector's input open until run_connection resets it after the
    // stream ends.
    UniqueFd input = child.take_stdin();
    return Connector{std::move(child), std::move(group), std::move(input)};
}

// One connection: the stream handled, then the connector's group cleaned up and the connector
// reaped whatever the stream's end.
asio::awaitable<Result<StreamEnd>> run_connection(WatchRun& run) {
    auto started = start_connector(run.state.binding.command);
    if (!started) co_return std::move(started).error();
    Connector& connector = *started;
    Result<StreamEnd> end = StreamEnd::disconnected;
    {
        // The descriptor lives only in this scope, so its read end is closed before the group is
        // cleaned up.
        asio::posix::stream_descriptor output(co_await asio::this_coro::executor,
                                              connector.child.take_stdout().release());
        end = co_await handle_watch_stream(output, run);
    }
    connector.input.reset();
    // A cleanup or reap failure replaces the stream's outcome, including a stream error.
    if (auto cleaned = co_await cleanup_process_group_async(connector.group); !cleaned)
        co_return std::move(cleaned).error();
    if (auto reaped = connector.child.wait(); !reaped) co_return std::move(reaped).error();
    co_return end;
}

Status write_disconnected(std::chrono::seconds delay) {
    Json line = Json::object();
    line["event"] = "disconnected";
    line["retry_in_seconds"] = delay.count();
    return print_json_line(line);
}

asio::awaitable<Status> connect_until_stopped(WatchRun& run) {
    // Over successive disconnects the delay grows 1, 2, 4, 8, 16, 30, 30 s, and a good connection
    // never resets it.
    auto delay = first_retry_delay;
    for (;;) {
        auto end = co_await run_connection(run);
        if (!end) co_return std::move(end).error();
        if (*end == StreamEnd::stopped) co_return Status();
        if (auto written = write_disconnected(delay); !written) co_return written;
        // A stop during the sleep ends the watch with success and starts no further connection.
        auto slept = co_await (mcp::sleep_for(delay) || run.stop.wait());
        if (slept.index() == 1) co_return Status();
        delay = next_retry_delay(delay);
    }
}

asio::awaitable<Status> supervise_watch(WatchRun& run) {
    auto executor = co_await asio::this_coro::executor;
    Status result;
    auto registered = termination_signals(executor);
    if (!registered) {
        result = std::move(registered).error();
    } else {
        std::shared_ptr<SignalStreams> signals = std::move(*registered);
        // The listener is detached; it finishes when a signal arrives or when its waits are
        // cancelled below.
        asio::co_spawn(executor, listen_for_stop(signals, run.stop), asio::detached);
        result = co_await connect_until_stopped(run);
        // Cancelling both waits lets the listener finish, so runtime.run can return.
        std::error_code ignored;
        signals->interrupts.cancel(ignored);
        signals->terminations.cancel(ignored);
    }
    // Outstanding check tasks are cancelled and awaited on every path, including a failed signal
    // registration, so none outlives the runtime.
    run.checks_cancel.cancel();
    co_await run.checks->wait_idle();
    co_return result;
}

Result<std::filesystem::path> resolved_store_path() {
    auto configured = codex_state_db_path();
    if (!configured) return adapter_error(configured.error());
    // The canonical path decides where the lock directory sits beside the database.
    return canonical_path(*configured);
}

// The per-session lock beside Codex's state database, taken for the life of the watch.
Result<UniqueFd> claim_session(const std::filesystem::path& store_path, const std::string& session) {
    std::filesystem::path directory = store_path.parent_path() / "mivak-receivers";
    // An existing directory is accepted here and checked for privacy next.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return CodedError::last_io();
    MIVAK_TRY(bool private_directory, is_private_directory(directory));
    if (!private_directory)
        return CodedError::code("Receiver session locks need a private directory owned by this account");
    MIVAK_TRY(UniqueFd lock, open_private_lock_file(directory / (session + ".lock"), true,
                                                    "Receiver session lock must be a private owned regular file"));
    MIVAK_TRY(bool locked, try_lock_file(lock.get(), LockMode::Exclusive));
    // The lock is a try, not a wait, so a second receiver on the same session fails at once.
    if (!locked) return CodedError::code("Another receiver owns this Codex session; reuse its saved state after it stops");
    return lock;
}

}  // namespace

// The state directory's lock is only held: it is released when the watch returns.
Status run_receive_watch(const std::filesystem::path& state_dir, State state,
                         [[maybe_unused]] UniqueFd state_lock) {
    NativeAddress address = binding_address(state.binding);
    // The bound session is inspected before any lock is taken, and a failure is reported by its
    // code.
    if (auto target = inspect_codex_target(state.binding); !target) return adapter_error(target.error());
    MIVAK_TRY(std::filesystem::path store_path, resolved_store_path());
    MIVAK_TRY(UniqueFd session_lock, claim_session(store_path, state.binding.session));

    // One thread runs every coroutine, so WatchRun is shared without locking; blocking submissions
    // go to the separate pool.
    asio::io_context runtime(1);
    asio::thread_pool blocking(1);
    auto executor = runtime.get_executor();
    WatchRun run{state, state_dir, std::move(address), std::move(store_path), mcp::CancelToken(executor),
                 mcp::CancelToken(executor), std::make_shared<mcp::TaskTracker>(executor), blocking};
    std::optional<Status> result;
    // An exception that escapes supervise_watch becomes an io error carrying its message.
    asio::co_spawn(runtime, supervise_watch(run), [&](std::exception_ptr failure, Status outcome) {
        if (!failure) {
            result = std::move(outcome);
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            result = CodedError::io_message(e.what());
        }
    });
    try {
        runtime.run();
    } catch (const std::exception& e) {
        result = CodedError::io_message(e.what());
    }
    // The pool is joined after the runtime stops, so no submission is still running when this
    // returns.
    blocking.join();
    // result stays empty only if the runtime stopped before the completion handler ran.
    if (!result) return CodedError::io_message("the watch ended without a result");
    // Returning closes the session lock, then the state directory's lock, releasing both.
    return std::move(*result);
}

}  // namespace mivak
