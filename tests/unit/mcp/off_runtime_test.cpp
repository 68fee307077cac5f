/*
 * Checks that blocking work is moved off the asio runtime. A route recheck held on a future must
 * not stop the server from answering a ping. An exception thrown by work run off the runtime must
 * reach the awaiting coroutine, and that coroutine must resume on the runtime thread. The first
 * test drives a whole server connection over two pipes, runs the runtime on its own thread and
 * reads the answers line by line through `Answers`.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "mcp/endpoints.hpp"
#include "mcp/off_runtime.hpp"
#include "server_harness.hpp"

namespace mivak::mcp {
namespace {

using namespace std::chrono_literals;

// A route recheck that runs until the test releases it (or 30 seconds pass).
class HeldRecheck final : public BindingExpectation {
public:
    explicit HeldRecheck(std::shared_future<void> release) : release_(std::move(release)) {}
    // Blocks the calling thread until the test releases it, or for at most 30 seconds. The
    // returned text is what the test later expects as the call's result text.
    std::optional<std::string> precheck_channel() const override {
        if (release_.wait_for(30s) == std::future_status::ready) return "released";
        return "held until the deadline";
    }
    // Every server scope matches and nothing is attached, so the held precheck is the only
    // behaviour this expectation adds.
    bool matches_server_scope(const Json*) const override { return true; }
    void attach_catalog_binding(Json&) const override {}

private:
    std::shared_future<void> release_;
};

// The server's answers, read as they come.
class Answers {
public:
    // The FILE takes over the descriptor, so the fclose in the destructor closes both.
    explicit Answers(int fd) : output_(::fdopen(fd, "r")) {}
    ~Answers() { std::fclose(output_); }

    // Reads until the answer to `id` has come; null when the output ended first.
    const Json* wait_for(int id) {
        // Every line read is parsed and kept, so an answer that arrives before the awaited one can
        // still be found later. getline allocates the buffer, which is freed on each pass. A
        // result of 0 or -1 means the output has ended.
        while (!find(id)) {
            char* line = nullptr;
            std::size_t capacity = 0;
            bool read = ::getline(&line, &capacity, output_) > 0;
            if (read) received_.push_back(Json::parse(line));
            std::free(line);
            if (!read) return nullptr;
        }
        return find(id);
    }
    const Json* find(int id) const {
        for (const auto& answer : received_)
            if (answer.value("id", -1) == id) return &answer;
        return nullptr;
    }

private:
    FILE* output_;
    std::vector<Json> received_;
};

TEST(OffRuntime, SlowRouteRecheckDoesNotBlockOtherRequests) {
    std::promise<void> release;
    auto expectation = std::make_shared<HeldRecheck>(release.get_future().share());
    auto endpoint = std::make_shared<ConnectorEndpoint>(
        Binding{}, std::make_shared<CommandConnector>(std::vector<std::string>{"/bin/false"}), expectation);
    int in[2], out[2];
    // `in` carries requests to the server and `out` carries its answers. O_CLOEXEC closes both
    // pipes in any program a child execs.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    asio::io_context io;
    ServerContext context{"/bin/false", endpoint, CancelToken(io.get_executor()),
                          std::make_shared<TaskTracker>(io.get_executor())};
    asio::co_spawn(io, serve_connection(context, UniqueFd(in[0]), UniqueFd(out[1])), asio::detached);
    std::thread runtime([&] { io.run(); });

    // Written in one go: the handshake, the call whose recheck is held, and a ping with id 2.
    std::string input = testing::initialize_line() +
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mivak","arguments":{"args":["inbox"]}}})" "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    Answers answers(out[0]);
    // The ping is answered while the call's recheck still runs on its worker thread.
    const Json* ping = answers.wait_for(2);
    bool ping_answered = ping && ping->contains("result");
    // The call's answer must still be absent when the ping's has arrived. Only after this check is
    // the recheck released.
    bool call_still_running = answers.find(1) == nullptr;
    release.set_value();
    const Json* call = answers.wait_for(1);
    // The server and its runtime end before anything is judged, so a failure is reported as one.
    ::close(in[1]);
    // Closing the request pipe ends the server's input, which lets io.run return so the join
    // completes.
    runtime.join();
    EXPECT_TRUE(ping_answered);
    EXPECT_TRUE(call_still_running) << "the call ended before the ping was answered";
    ASSERT_NE(call, nullptr);
    EXPECT_EQ((*call)["result"]["content"][0]["text"], "released") << call->dump();
}

// The work runs on another thread and throws. run_off_runtime must rethrow that exception inside
// the coroutine, and the coroutine must resume on the thread running io.
TEST(OffRuntime, RethrowsWhatTheWorkThrewOnTheRuntime) {
    asio::io_context io;
    std::thread::id runtime_thread = std::this_thread::get_id(), worker_thread;
    std::string caught;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::function<void()> work = [&] {
            worker_thread = std::this_thread::get_id();
            throw std::runtime_error("broken");
        };
        try {
            co_await run_off_runtime(std::move(work));
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
    }, asio::detached);
    io.run();
    EXPECT_EQ(caught, "broken");
    EXPECT_NE(worker_thread, runtime_thread);
}

}  // namespace
}  // namespace mivak::mcp
