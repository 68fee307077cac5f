// The stand-in app-server of tests/fakes run on a Unix socket of a private directory, with its
// script and its log of everything it received.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../os/os_test_support.hpp"
#include "../os/temp_dir.hpp"
#include "json_types.hpp"
#include "os/linux/group/child_process.hpp"

namespace mivak::testing {

inline std::string fake_app_server_script() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" /
            "fake_codex_app_server.py")
        .native();
}

class FakeAppServer {
public:
    explicit FakeAppServer(const Json& script = Json::object()) {
        set_script(script);
        auto child = spawn_in_new_group("python3", {fake_app_server_script(), "--socket", socket_path(), "--script",
                                                    script_path(), "--log", log_path()},
                                        {ChildStream::Null, ChildStream::Pipe, ChildStream::Inherit});
        if (!child) throw std::runtime_error("cannot start the fake app-server");
        child_.emplace(std::move(*child));
        wait_ready();
    }
    ~FakeAppServer() {
        ::kill(child_->pid(), SIGTERM);
        (void)child_->wait();
    }
    FakeAppServer(const FakeAppServer&) = delete;
    FakeAppServer& operator=(const FakeAppServer&) = delete;

    std::string socket_path() const { return dir_.file("app-server.sock"); }
    std::string script_path() const { return dir_.file("script.json"); }
    std::string log_path() const { return dir_.file("log.jsonl"); }
    const test::TempDir& dir() const { return dir_; }

    // Read again by the fake for every new connection.
    void set_script(const Json& script) const { std::ofstream(script_path()) << script.dump(); }

    // Listens on a new socket file (a new inode) at the same path.
    void restart() {
        ::kill(child_->pid(), SIGHUP);
        wait_ready();
    }

    std::vector<Json> log() const {
        std::vector<Json> entries;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
        return entries;
    }
    std::vector<Json> events(const std::string& kind) const {
        std::vector<Json> found;
        for (auto& entry : log())
            if (entry["event"] == kind) found.push_back(entry);
        return found;
    }
    // Every object received, in order.
    std::vector<Json> received() const {
        std::vector<Json> messages;
        for (auto& entry : events("request")) messages.push_back(entry["message"]);
        return messages;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (auto& message : received()) names.push_back(message.value("method", ""));
        return names;
    }
    // Waits until the fake has logged `count` ends of connections.
    bool connections_ended(std::size_t count) const {
        return test::eventually([&] { return events("end").size() >= count; });
    }

private:
    // Waits for the line "ready"; Python can take seconds to start on a busy machine.
    void wait_ready() {
        std::string line;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            pollfd entry{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            char c;
            if (::read(child_->stdout_fd(), &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
            } else if (line == "ready") {
                return;
            } else {
                line.clear();
            }
        }
        throw std::runtime_error("the fake app-server is not ready");
    }

    test::TempDir dir_;
    std::optional<ChildProcess> child_;
};

}  // namespace mivak::testing
