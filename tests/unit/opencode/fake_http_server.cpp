#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "interrupt_flag.hpp"

extern char** environ;

namespace mivak::testing {

namespace fs = std::filesystem;

namespace {

fs::path fake_server_script() {
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "fake_http_server.py";
}

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "mivak-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

FakeHttpServer::FakeHttpServer(nlohmann::json answers) : FakeHttpServer(Options{std::move(answers)}) {}

FakeHttpServer::FakeHttpServer(const Options& options) : dir_(make_temp_dir()) {
    std::ofstream(dir_ / "answers.json") << options.answers.dump();
    std::vector<std::string> args = {"python3", fake_server_script().string(), "--answers",
                                     (dir_ / "answers.json").string(), "--log", (dir_ / "log.jsonl").string(),
                                     "--bind", options.bind};
    if (options.cert && options.key) {
        args.insert(args.end(), {"--tls", options.cert->string(), options.key->string()});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start the fake server");
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the fake server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
}

FakeHttpServer::~FakeHttpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<nlohmann::json> FakeHttpServer::log_entries() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

std::vector<nlohmann::json> FakeHttpServer::requests() const {
    std::vector<nlohmann::json> requests;
    for (auto& entry : log_entries())
        if (entry["event"] == "request") requests.push_back(entry);
    return requests;
}

int FakeHttpServer::connections() const {
    int count = 0;
    for (auto& entry : log_entries()) count += entry["event"] == "connection";
    return count;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

InterruptReset::~InterruptReset() { interrupt_flag().store(false); }

const TestCertificates& test_certificates() {
    static const TestCertificates certificates = [] {
        fs::path dir = make_temp_dir();
        auto at = [&](const char* name) { return (dir / name).string(); };
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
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
