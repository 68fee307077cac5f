#include "mcp/local_call.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <asio/multiple_exceptions.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mcp/child_call.hpp"
#include "os/linux/group/async_group.hpp"
#include "os/linux/group/child_process.hpp"
#include "os/linux/group/owned_process_group.hpp"
#include "os/linux/group/pidfd.hpp"
#include "text.hpp"

namespace mivak::mcp {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto call_deadline = std::chrono::seconds(120);
constexpr auto interruption_grace = std::chrono::seconds(2);
constexpr std::size_t largest_output = 4 * 1024 * 1024;
constexpr std::string_view oversized_text = "mivak output exceeded 4 MiB; use a smaller --limit";
constexpr std::string_view write_may_be_saved = ". A write may be saved; inspect sent/inbox before repeating it.";

struct CaptureFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One output stream of the child, read to its end across the phases of the call.
struct Stream {
    Stream(const asio::any_io_executor& executor, UniqueFd fd) : descriptor(executor, fd.release()) {}
    asio::posix::stream_descriptor descriptor;
    std::string bytes;
    bool ended = false;
};

// What the capture has gathered so far; a capture cancelled midway goes on where it stopped.
struct Capture {
    Capture(const asio::any_io_executor& executor, UniqueFd out, UniqueFd err, int pidfd)
        : out(executor, std::move(out)), err(executor, std::move(err)), pidfd(pidfd) {}
    Stream out;
    Stream err;
    int pidfd;
    bool exited = false;
};

// Reads go through a buffer of this size, so that the kept bytes grow only by what arrived.
constexpr std::size_t read_chunk = 16 * 1024;

asio::awaitable<void> drain(Stream& stream) {
    std::array<char, read_chunk> chunk;
    while (!stream.ended) {
        std::size_t room = largest_output + 1 - stream.bytes.size();
        auto [ec, n] = co_await stream.descriptor.async_read_some(
            asio::buffer(chunk.data(), std::min(room, chunk.size())), asio::experimental::as_tuple(asio::use_awaitable));
        stream.bytes.append(chunk.data(), n);
        if (ec == asio::error::eof) {
            stream.ended = true;
        } else if (ec) {
            throw CaptureFailure(ec.message());
        } else if (stream.bytes.size() > largest_output) {
            throw CaptureFailure(std::string(oversized_text));
        }
    }
}

// Completes once the child has exited: its pidfd becomes readable. The runtime waits for
// that readiness instead of polling the pidfd on a timer.
asio::awaitable<void> watch_exit(Capture& capture) {
    while (!capture.exited) {
        auto exited = pidfd_exited(capture.pidfd);
        if (!exited) throw CaptureFailure(error_text(exited.error()));
        if (*exited) {
            capture.exited = true;
            break;
        }
        asio::posix::stream_descriptor readiness(co_await asio::this_coro::executor, capture.pidfd);
        struct Borrowed {
            asio::posix::stream_descriptor& descriptor;
            ~Borrowed() { descriptor.release(); }
        } borrowed{readiness};
        auto [ec] = co_await readiness.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) throw CaptureFailure(ec.message());
    }
}

// The text of the failure that ended the capture; the parts that were cancelled after it
// fail too, and the first failure is the one reported.
std::string failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const asio::multiple_exceptions& several) {
        return failure_message(several.first_exception());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the output capture failed";
    }
}

// Completes when the child has exited and both streams have ended; the text of the first
// failure otherwise.
asio::awaitable<std::optional<std::string>> capture_tool_output(Capture& capture) {
    std::exception_ptr failure;
    try {
        co_await (drain(capture.out) && drain(capture.err) && watch_exit(capture));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return failure_message(failure);
    co_return std::nullopt;
}

asio::awaitable<void> interruption(CancelToken request, CancelToken stop) {
    co_await (request.wait() || stop.wait() || sleep_for(call_deadline));
}

// Races the capture against the interruption; after an interruption the child gets SIGINT
// and the same capture goes on for the grace period.
asio::awaitable<std::optional<std::string>> capture_until_done(Capture& capture, const OwnedProcessGroup& group,
                                                               CancelToken request, CancelToken stop) {
    auto first = co_await (capture_tool_output(capture) || interruption(request, stop));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    (void)pidfd_signal(group.anchor_pidfd(), SIGINT);
    auto second = co_await (capture_tool_output(capture) || sleep_for(interruption_grace));
    if (second.index() == 0) co_return std::get<0>(std::move(second));
    co_return std::string("mivak did not finish after interruption");
}

// A word of an argument vector ends at its first NUL byte: the child would run a shorter
// command line than the one that was checked.
bool holds_nul_byte(const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(),
                       [](const std::string& word) { return word.find('\0') != std::string::npos; });
}

asio::awaitable<ToolResult> run_tool_child_task(std::string executable, std::vector<std::string> words,
                                                CancelToken request, CancelToken stop) {
    if (request.cancelled() || stop.cancelled()) co_return failure_text("Cancelled before running mivak.");
    if (holds_nul_byte(words)) co_return failure_text("Could not run mivak: an argument holds a NUL byte");
    auto child = spawn_in_new_group(executable, words, SpawnOptions{ChildStream::Null, ChildStream::Pipe, ChildStream::Pipe});
    if (!child) co_return failure_text("Could not run mivak: " + error_text(child.error()));
    auto group = own_process_group(static_cast<std::uint32_t>(child->pid()));
    if (!group)
        co_return failure_text("mivak cleanup ownership unavailable: " + error_text(group.error()) +
                               "; inspect saved state before repeating a write.");

    auto executor = co_await asio::this_coro::executor;
    Capture capture(executor, child->take_stdout(), child->take_stderr(), group->anchor_pidfd());
    std::optional<std::string> capture_failure = co_await capture_until_done(capture, *group, request, stop);

    Status cleaned = co_await cleanup_process_group_async(*group);
    if (!cleaned)
        co_return failure_text("mivak cleanup failed: " + error_text(cleaned.error()) + std::string(write_may_be_saved));
    auto status = child->wait();
    if (!status)
        co_return failure_text("mivak reaping failed: " + error_text(status.error()) +
                               ". Inspect saved state before repeating a write.");
    if (capture_failure) co_return failure_text(*capture_failure + std::string(write_may_be_saved));

    Json document = Json::parse(capture.out.bytes, nullptr, false);
    if (document.is_discarded())
        co_return failure_text("mivak exited without JSON: " + to_valid_utf8(capture.err.bytes) +
                               ". Inspect saved state before repeating a write.");
    Json exit_code = status->code() ? Json(*status->code()) : Json(nullptr);
    co_return command_result(std::move(exit_code), std::move(document), !status->success());
}

}  // namespace

asio::awaitable<ToolResult> spawn_local_call(const ServerContext& context, std::string db_path, std::string peer,
                                             std::vector<std::string> args, CancelToken request) {
    std::vector<std::string> words = {"--db", std::move(db_path), "--as", std::move(peer)};
    words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    co_return co_await run_tracked_task(
        context, run_tool_child_task(context.executable, std::move(words), std::move(request), context.stop),
        "mivak task failed; inspect sent/inbox before repeating a write.");
}

}  // namespace mivak::mcp
