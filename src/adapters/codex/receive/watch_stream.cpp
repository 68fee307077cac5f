/*
 * Drives one connection of the watch. handle_watch_stream reads chunks into a buffer, frames them
 * into lines, and requires a ready event for the bound peer before handling message events. A
 * message already in the state's receipts is skipped. Otherwise, when a mailbox command is bound,
 * a check task asks whether the message is still open, and an open message is submitted on the
 * blocking pool. The pool task gets its inputs by value, and its outcome is saved to the state
 * file before it is printed.
 */
#include "adapters/codex/receive/watch_stream.hpp"

#include <array>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/codex/receive/codex_submission.hpp"
#include "adapters/codex/receive/mailbox_check.hpp"
#include "adapters/codex/receive/watch_line.hpp"
#include "json_output.hpp"
#include "json_strict.hpp"
#include "mcp/remote_call.hpp"
#include "store/record_json.hpp"

namespace mivak {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t read_chunk = 8192;

// What a mailbox check task left behind; shared with the task, which may outlive the wait.
struct CheckOutcome {
    explicit CheckOutcome(const asio::any_io_executor& executor) : done(executor) {}
    // This stays empty when the task threw; it is set before done is cancelled, so a woken waiter
    // sees it.
    std::optional<mcp::ToolResult> result;
    mcp::CancelToken done;
};

Json event_line(const char* event) {
    Json line = Json::object();
    line["event"] = event;
    return line;
}

// Reads more of the stream into `buffer`: true on data, false at its end; nothing when a stop
// signal came first.
asio::awaitable<std::optional<Result<bool>>> read_more(asio::posix::stream_descriptor& output, std::string& buffer,
                                                       const WatchRun& run) {
    constexpr auto outcome = asio::experimental::as_tuple(asio::use_awaitable);
    // One read takes at most 8192 bytes; partial lines are appended and framed by the caller's
    // loop.
    std::array<char, read_chunk> chunk;
    // Racing the read against the stop token lets a signal end a read that would otherwise wait
    // until the connector writes.
    auto raced = co_await (output.async_read_some(asio::buffer(chunk), outcome) || run.stop.wait());
    if (raced.index() == 1) co_return std::nullopt;
    auto [error, got] = std::get<0>(raced);
    // End of file is a normal end, reported as false, so the caller treats any unterminated rest
    // as a final fragment.
    if (error == asio::error::eof) co_return Result<bool>(false);
    if (error) co_return Result<bool>(CodedError::io(error.value()));
    buffer.append(chunk.data(), got);
    co_return Result<bool>(true);
}

// Runs the ["show", ID] call through the MCP command as a task of its own, tracked by the
// watch; nothing when a stop signal came first (the task goes on until the watch cancels it).
asio::awaitable<std::optional<Result<CheckVerdict>>> check_watched_message(WatchRun& run, const WatchedMessage& message) {
    auto executor = co_await asio::this_coro::executor;
    // The outcome and the tracker entry are shared with the completion handler, so they survive if
    // this coroutine returns on a stop while the task still runs.
    auto outcome = std::make_shared<CheckOutcome>(executor);
    // The entry keeps the task counted by run.checks until the handler resets it; this lets the
    // supervisor's wait_idle wait for the task.
    auto entry = std::make_shared<mcp::TaskTracker::Entry>(mcp::TaskTracker::enter(run.checks));
    std::vector<std::string> command{run.state.binding.mcp_command->native()};
    asio::co_spawn(executor,
                   mcp::connector_task(std::move(command), {"show", message.id}, run.checks_cancel, run.checks_cancel),
                   [outcome, entry](std::exception_ptr failure, mcp::ToolResult result) mutable {
                       // A thrown failure leaves result empty, which is later reported as a failed
                       // check.
                       if (!failure) outcome->result = std::move(result);
                       outcome->done.cancel();
                       entry.reset();
                   });
    auto raced = co_await (outcome->done.wait() || run.stop.wait());
    // A stop abandons the check only when no result has arrived; a result that is already stored
    // is still judged.
    if (raced.index() == 1 && !outcome->result) co_return std::nullopt;
    if (!outcome->result) co_return Result<CheckVerdict>(CodedError::code("Mailbox check task failed"));
    co_return judge_mailbox_check(*outcome->result, run.state.binding.peer, message.id, message.seq);
}

asio::awaitable<NotificationOutcome> deliver_on_pool(NativeAddress address, std::string id, std::string text,
                                                     std::filesystem::path store_path,
                                                     std::optional<BoundSocket> codex_socket) {
    // Runs the blocking submission on the pool thread; every argument is a by-value parameter, so
    // the pool never touches WatchRun or State.
    co_return deliver_to_codex_store_task(address, id, text, store_path, codex_socket);
}

// Submits one message: `pending` saved before, the outcome saved and reported after. Ends the
// watch unless the notice was confirmed.
asio::awaitable<Status> submit_message(WatchRun& run, const std::string& id) {
    State& state = run.state;
    // The id is saved as pending before the submission starts, so the state file records it while
    // delivery is in doubt.
    state.pending = id;
    if (auto saved = write_receive_state(run.state_dir, state); !saved) co_return std::move(saved).error();

    std::optional<NotificationOutcome> outcome;
    // Any exception from the pool task leaves outcome empty, and this becomes the coded error
    // below.
    try {
        outcome = co_await asio::co_spawn(run.blocking,
                                          deliver_on_pool(run.address, id, remote_notification_text(id),
                                                          run.store_path, state.binding.codex_socket),
                                          asio::use_awaitable);
    } catch (const std::exception&) {
    }
    if (!outcome) co_return CodedError::code("Codex submission task failed");

    // Only a confirmed submission gets a receipt; that receipt is what makes a later event for the
    // same id a no-op in handle_message.
    if (outcome->submission == Submission::submitted) state.receipts.emplace(id, outcome->detail);
    // An unknown submission keeps pending set in the saved state, because the id may or may not
    // have reached the session; known outcomes clear it.
    if (outcome->submission != Submission::submission_unknown) state.pending.reset();
    // The line follows the saved outcome, so the event stream never says more than the state file.
    if (auto saved = write_receive_state(run.state_dir, state); !saved) co_return std::move(saved).error();
    Json line = event_line("notification");
    line["id"] = id;
    line["submission"] = submission_state_name(outcome->submission);
    line["detail"] = outcome->detail;
    if (auto written = print_json_line(line); !written) co_return std::move(written).error();
    // Any outcome other than submitted ends the whole watch with an error, but only after the
    // outcome is saved and printed.
    if (outcome->submission != Submission::submitted)
        co_return CodedError::code("Native notification not confirmed; inspect state before restarting receiver");
    co_return Status();
}

enum class LineStep { next, disconnect, stop };

// Handles one message event after the ready event.
asio::awaitable<Result<LineStep>> handle_message(WatchRun& run, const WatchedMessage& message) {
    // Receipted ids are skipped without output, so a message delivered again after a reconnect is
    // never submitted twice.
    if (run.state.receipts.contains(message.id)) co_return LineStep::next;
    if (run.state.binding.mcp_command) {
        auto verdict = co_await check_watched_message(run, message);
        // No verdict means a stop signal arrived during the check.
        if (!verdict) co_return LineStep::stop;
        if (!*verdict) co_return std::move(*verdict).error();
        // A completed message prints a skipped event and the watch goes on. Any other non-open
        // verdict prints check_unavailable and disconnects, so the supervisor reconnects after its
        // delay.
        if (**verdict != CheckVerdict::open) {
            bool completed = **verdict == CheckVerdict::completed;
            Json line = event_line(completed ? "skipped" : "check_unavailable");
            line["id"] = message.id;
            if (completed) line["reason"] = "message_completed";
            if (auto written = print_json_line(line); !written) co_return std::move(written).error();
            co_return completed ? LineStep::next : LineStep::disconnect;
        }
    }
    if (auto submitted = co_await submit_message(run, message.id); !submitted) co_return std::move(submitted).error();
    // A stop signal that arrived during the submission takes effect now that it is recorded.
    co_return run.stop.cancelled() ? LineStep::stop : LineStep::next;
}

Status emit_ready(const State& state) {
    Json line = event_line("ready");
    line["peer"] = state.binding.peer;
    line["session"] = state.binding.session;
    // The ready line tells the reader whether messages will be checked against the mailbox before
    // submission.
    line["mailbox_check"] = state.binding.mcp_command.has_value();
    return print_json_line(line);
}

}  // namespace

asio::awaitable<Result<StreamEnd>> handle_watch_stream(asio::posix::stream_descriptor& output, WatchRun& run) {
    std::string buffer;
    bool at_end = false;
    bool ready = false;
    for (;;) {
        // Checking the stop before each take means buffered lines are not handled after a signal.
        if (run.stop.cancelled()) co_return StreamEnd::stopped;
        // Lines already in the buffer are handled before any further read.
        WatchLineTake take = take_watch_line(buffer, at_end);
        switch (take.kind) {
            case WatchLineTake::Kind::NeedMore: {
                auto more = co_await read_more(output, buffer, run);
                if (!more) co_return StreamEnd::stopped;
                if (!*more) co_return std::move(*more).error();
                // After end of file, remaining complete lines are still handled; only a last
                // fragment without a feed then ends the stream.
                at_end = !**more;
                continue;
            }
            case WatchLineTake::Kind::TooLarge:
                co_return CodedError::code("Watch event too large");
            case WatchLineTake::Kind::NotUtf8:
                co_return CodedError::code("Watch stream is not valid UTF-8");
            case WatchLineTake::Kind::End:
                co_return StreamEnd::disconnected;
            case WatchLineTake::Kind::Line:
                break;
        }
        // A line with duplicate keys ends the watch with the parse error.
        auto value = parse_json_without_duplicates(take.text);
        if (!value) co_return std::move(value).error();
        if (!ready) {
            // The first line must be the bound peer's ready event; any other first line ends the
            // whole watch, not just this connection.
            if (!is_ready_event(*value, run.state.binding.peer))
                co_return CodedError::code("Remote watch peer differs from the fixed receiver binding");
            ready = true;
            if (auto written = emit_ready(run.state); !written) co_return std::move(written).error();
            continue;
        }
        auto message = read_watch_message(*value);
        if (!message) co_return std::move(message).error();
        // An error from a message ends the watch; disconnect and stop end only this connection.
        auto step = co_await handle_message(run, *message);
        if (!step) co_return std::move(step).error();
        if (*step == LineStep::disconnect) co_return StreamEnd::disconnected;
        if (*step == LineStep::stop) co_return StreamEnd::stopped;
    }
}

}  // namespace mivak
