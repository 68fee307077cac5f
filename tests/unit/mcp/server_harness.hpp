// Runs an MCP server connection over pipes inside a test and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mcp/server.hpp"

namespace mivak::mcp::testing {

// Runs nothing. Each call records the command path and its arguments and answers `called <path>`
// as a non-error text. `scope` is returned as the catalogue scope and stays empty unless a test
// sets it.
class FakeEndpoint : public MailboxEndpoint {
public:
    std::string instructions() const override { return "Mailbox peer: alice."; }
    std::optional<CatalogueScope> catalogue_scope() const override { return scope; }
    asio::awaitable<CallAnswer> call(const ServerContext&, const AcceptedCommand& command, Arguments arguments,
                                     CancelToken) override {
        calls.push_back(command.path);
        last_arguments = std::move(arguments);
        co_return text_result("called " + command.path, false);
    }

    std::optional<CatalogueScope> scope;
    std::vector<std::string> calls;
    std::optional<Arguments> last_arguments;
};

struct ServedSession {
    // Holds the value the connection coroutine finished with; empty when it returned none.
    std::optional<std::string> failure;
    std::vector<Json> answers;
};

// Keeps reading until end of file or an error, so it returns only once every write end of the pipe
// is closed.
inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Serves `input` with a fresh server for `endpoint` and returns what it answered.
inline ServedSession serve_input(std::shared_ptr<MailboxEndpoint> endpoint, UniqueFd input,
                                 const std::string& executable = "/bin/false") {
    // The server owns the write end of `out`. The reader thread sees end of file, and
    // `reader.join` returns, only after the connection has closed that end.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    asio::io_context io;
    ServerContext context{executable, std::move(endpoint), CancelToken(io.get_executor()),
                          std::make_shared<TaskTracker>(io.get_executor())};
    ServedSession session;
    asio::co_spawn(io, serve_connection(context, std::move(input), UniqueFd(out[1])),
                   [&](std::exception_ptr, std::optional<std::string> failure) { session.failure = failure; });
    // Answers larger than a pipe holds are read while the server runs.
    std::string output;
    std::thread reader([&] { output = read_all(out[0]); });
    io.run();
    reader.join();
    ::close(out[0]);
    std::size_t start = 0;
    // Each output line is parsed as one JSON answer. A line that is not JSON throws out of this
    // function.
    while (start < output.size()) {
        auto end = output.find('\n', start);
        session.answers.push_back(Json::parse(output.substr(start, end - start)));
        start = end + 1;
    }
    return session;
}

// Feeds `input` through a pipe (it must fit into one).
inline ServedSession serve_text(std::shared_ptr<MailboxEndpoint> endpoint, const std::string& input) {
    // The whole input is written and the write end closed before serving, so the server reads all
    // of it and then sees end of input. A write larger than the pipe's buffer would block here,
    // since nothing reads yet.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    ::close(in[1]);
    return serve_input(std::move(endpoint), UniqueFd(in[0]));
}

// Builds an `initialize` request with id 0 and the given protocol version. It ends in a line feed,
// so further lines can be appended directly.
inline std::string initialize_line(const std::string& version = "2025-06-18") {
    return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})" "\n";
}

}  // namespace mivak::mcp::testing
