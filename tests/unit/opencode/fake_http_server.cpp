/*
 * Serves scripted HTTP answers on a loopback socket so tests can check what a client sends and how
 * it handles each reply. The constructor binds an ephemeral port and starts an acceptor thread;
 * every accepted connection gets its own thread, which takes the next answer (the last one
 * repeating once the list runs out), reads and logs the request, then replies as the answer's keys
 * direct. The answer index, request log and thread list are shared under mutex_, and stopping_
 * ends every poll and pause so the destructor can join all threads. The HTTPS variant runs a
 * Python script and reads its requests back from a log file.
 */
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>

#include "interrupt_flag.hpp"

extern char** environ;

namespace mivak::testing {

namespace fs = std::filesystem;

namespace {

// Resolved from this source file's compiled-in path: three directories up, then
// fakes/fake_http_server.py.
fs::path fake_server_script() {
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "fake_http_server.py";
}

// Output is discarded; any nonzero status throws with the command text.
void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

fs::path make_temp_dir() {
    // mkdtemp rewrites the XXXXXX in place, which is why the buffer is passed as writable data and
    // then returned as the path.
    std::string pattern = (fs::temp_directory_path() / "mivak-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

namespace {

using nlohmann::json;

// Polls in 50 ms slices so a stop is noticed within about that time, retrying an interrupted poll.
// True when the descriptor is ready, which includes error or hang-up left for the next send or
// recv to report; false on stop or a poll error.
bool wait_ready(int fd, short events, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, 50);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE.
bool send_all(int fd, std::string_view data, const std::atomic<bool>& stopping) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, stopping)) return false;
        ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads until `buffer` holds at least `size` bytes; false at the end of the stream.
bool read_at_least(int fd, std::string& buffer, std::size_t size, const std::atomic<bool>& stopping) {
    // Bytes past `size` stay in the buffer, since one recv can return more than needed.
    char chunk[65536];
    while (buffer.size() < size) {
        if (!wait_ready(fd, POLLIN, stopping)) return false;
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

std::string trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t");
    // The right end also trims \r, so a CRLF line loses its terminator; an all-blank line yields
    // an empty string because the start is checked first.
    std::size_t end = text.find_last_not_of(" \t\r");
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start, end - start + 1));
}

// The request as logged, or nothing when the client went away first.
std::optional<json> read_request(int fd, const std::atomic<bool>& stopping) {
    std::string buffer;
    std::size_t head_end;
    // Grows the buffer one read at a time until the blank line ending the head appears; body bytes
    // that arrived with it stay after head_end.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_at_least(fd, buffer, buffer.size() + 1, stopping)) return std::nullopt;
    std::istringstream head(buffer.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    json request = {{"event", "request"}};
    std::istringstream request_line(trimmed(line));
    std::string method, target, version;
    request_line >> method >> target >> version;
    request["method"] = method;
    request["target"] = target;
    request["version"] = version;
    request["headers"] = json::array();
    std::size_t length = 0;
    while (std::getline(head, line)) {
        std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
        // Matched case-insensitively; a repeated header overrides the earlier length. Every header
        // is logged as a [name, value] pair in arrival order.
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        request["headers"].push_back(json::array({name, value}));
    }
    // Body bytes read with the head count toward Content-Length and extra bytes are cut off, so
    // with no length the logged body is empty.
    std::string body = buffer.substr(head_end + 4);
    if (!read_at_least(fd, body, length, stopping)) return std::nullopt;
    request["body"] = body.substr(0, length);
    return request;
}

// Three ways to script a body, checked in this order: fill, body_hex, body; with none of them the
// body is empty.
std::string answer_body(const json& answer) {
    if (answer.contains("fill")) {
        const json& fill = answer["fill"];
        std::string prefix = fill.value("prefix", ""), suffix = fill.value("suffix", "");
        std::size_t size = fill["size"];
        // `size` is the total length: size 10, prefix "ab" and suffix "c" give "ab", seven copies
        // of the fill byte, then "c".
        return prefix + std::string(size - prefix.size() - suffix.size(), fill.value("byte", "x")[0]) + suffix;
    }
    if (answer.contains("body_hex")) {
        std::string hex = answer["body_hex"], bytes;
        // Two hex digits per byte; a trailing odd digit is ignored.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }
    return answer.value("body", "");
}

std::string answer_head(const json& answer, std::size_t body_size) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.value("status", 200)) + " " +
                       answer.value("reason", std::string("OK")) + "\r\n";
    // With content_length false the body ends only when the connection closes, which serve does
    // after every reply.
    head += answer.value("content_length", true) ? "Content-Length: " + std::to_string(body_size) + "\r\n"
                                                 : std::string("Connection: close\r\n");
    for (const auto& header : answer.value("headers", json::array()))
        head += header[0].get<std::string>() + ": " + header[1].get<std::string>() + "\r\n";
    return head + "\r\n";
}

}  // namespace

FakeHttpServer::FakeHttpServer(json answers, const std::string& bind) : answers_(std::move(answers)) {
    // Any colon in the address selects IPv6. The port stays zero, so the kernel picks a free one,
    // read back with getsockname.
    bool v6 = bind.find(':') != std::string::npos;
    listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, bind.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        inet_pton(AF_INET, bind.c_str(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0)
        throw std::runtime_error("the fake server cannot listen on " + bind);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Setting the flag and notifying wakes every pause and ends every poll loop within one slice.
    // The acceptor is joined before threads_ is walked so no thread is added during the loop, and
    // the listener closes last because the acceptor polls it.
    stopping_ = true;
    stop_.notify_all();
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    close(listener_);
}

void FakeHttpServer::accept_loop() {
    while (wait_ready(listener_, POLLIN, stopping_)) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts accepted connections, including ones that end without a logged request.
        ++connections_;
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

json FakeHttpServer::next_answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index stops at the last answer, so every later connection reuses it.
    return answers_[std::min(next_++, answers_.size() - 1)];
}

// True when the full delay passed, false as soon as stopping_ is set; a zero delay only checks the
// flag.
bool FakeHttpServer::pause(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stop_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void FakeHttpServer::serve(int fd) {
    json answer = next_answer();
    auto finish = [&] {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    };
    // Scripted steps in order: stall before reading, read "none" to hang up unread, then read and
    // log the request, close to hang up without replying, delay_head, raw for verbatim bytes, and
    // delay_body between head and body. Every path ends by shutting down and closing the socket.
    if (!pause(answer.value("stall", 0.0)) || answer.value("read", "all") == "none") return finish();
    std::optional<json> request = read_request(fd, stopping_);
    if (!request) return finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before any reply is sent, so a client that has seen the answer will find its
        // request in requests().
        requests_.push_back(*request);
    }
    if (answer.value("close", false) || !pause(answer.value("delay_head", 0.0))) return finish();
    if (answer.contains("raw")) {
        send_all(fd, answer["raw"].get<std::string>(), stopping_);
        return finish();
    }
    std::string body = answer_body(answer);
    if (send_all(fd, answer_head(answer, body.size()), stopping_) && pause(answer.value("delay_body", 0.0)))
        send_all(fd, body, stopping_);
    finish();
}

std::vector<json> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeHttpServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

namespace {

// The script writes one JSON object per line; only lines whose event is request are returned, in
// file order.
std::vector<json> logged_requests(const fs::path& log) {
    std::vector<json> requests;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && json::parse(line)["event"] == "request") requests.push_back(json::parse(line));
    return requests;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer(json answers, const fs::path& cert, const fs::path& key) : dir_(make_temp_dir()) {
    // Answers reach the script through a file in a private temporary directory, and its request
    // log is written beside it.
    std::ofstream(dir_ / "answers.json") << answers.dump();
    std::vector<std::string> args = {"python3", fake_server_script().string(), "--answers",
                                     (dir_ / "answers.json").string(), "--log", (dir_ / "log.jsonl").string(),
                                     "--tls", cert.string(), key.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // The child's stdout becomes the pipe's write end; dup2 clears close-on-exec on that copy,
    // while the originals stay closed in the child.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets the read below see end of file if the child exits
    // without printing.
    close(out[1]);
    std::string line;
    char c;
    while (spawned == 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the fake HTTPS server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
}

FakeHttpsServer::~FakeHttpsServer() {
    // SIGKILL then waitpid so no zombie is left; the directory is removed with an error code so
    // the destructor cannot throw.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Reread from the log on each call, so it reflects whatever has been logged so far.
std::vector<json> FakeHttpsServer::requests() const { return logged_requests(dir_ / "log.jsonl"); }

// The previous value, if any, is saved before the change; nullopt unsets the variable.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Puts back the saved value, or unsets the variable when there was none.
ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

InterruptReset::~InterruptReset() { interrupt_flag().store(false); }

const TestCertificates& test_certificates() {
    // Built once per process on first use; the static initialisation is thread-safe and later
    // calls return the same files.
    static const TestCertificates certificates = [] {
        fs::path dir = make_temp_dir();
        auto at = [&](const char* name) { return (dir / name).string(); };
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Two self-signed authorities valid for two days; only ca signs the server certificate, so
        // other_ca is an authority the server does not chain to.
        for (const char* name : {"ca", "other_ca"})
            run_or_throw("openssl req -x509 " + ec_key + " -days 2 -subj /CN=mivak-test-" + name + " -keyout " +
                         at(name) + ".key -out " + at(name) + ".pem");
        run_or_throw("openssl req " + ec_key + " -subj /CN=localhost -keyout " + at("server.key") + " -out " +
                     at("server.csr"));
        run_or_throw("openssl x509 -req -days 2 -in " + at("server.csr") + " -CA " + at("ca.pem") + " -CAkey " +
                     at("ca.key") + " -CAcreateserial -extfile " + at("server.ext") + " -out " + at("server.pem"));
        return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other_ca.pem"};
    }();
    return certificates;
}

// Binds a loopback socket to port zero to learn a free port, then closes it, leaving nothing
// listening there unless another socket takes the port.
std::uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace mivak::testing
