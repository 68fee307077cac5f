// Test support: fake HTTP/1.1 servers on a random loopback port that log every connection and
// request and answer as the test chose, the environment and interrupt flag set for one test,
// and test certificates.
//
// An answer is a JSON object with these optional members (one answer per request, in order;
// the last one repeats):
//   status, reason       the status line (200 "OK")
//   headers              [[name, value], ...] sent after the Content-Length header
//   body                 the body's text;  body_hex: its bytes in hexadecimal
//   fill                 {"prefix": s, "byte": c, "size": n, "suffix": s}: a body of n bytes
//   content_length       false: no Content-Length, the connection closes after the body
//   read                 "none": never read the request
//   stall                seconds to wait before doing anything else with the connection
//   delay_head           seconds to wait after reading the request, before answering
//   delay_body           seconds to wait between the head and the body
//   close                true: close after reading the request, without an answer
//   raw                  text sent verbatim in place of an answer
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivak::testing {

// Plain HTTP, served by threads of the test process.
class FakeHttpServer {
public:
    explicit FakeHttpServer(nlohmann::json answers = nlohmann::json::array({nlohmann::json::object()}),
                            const std::string& bind = "127.0.0.1");
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The logged requests: method, target, version, headers ([[name, value]]) and body.
    std::vector<nlohmann::json> requests() const;
    int connections() const;

private:
    void accept_loop();
    void serve(int fd);
    nlohmann::json next_answer();
    // Waits for the given seconds; false when the server is stopping.
    bool pause(double seconds);

    nlohmann::json answers_;
    std::size_t next_ = 0;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    std::vector<nlohmann::json> requests_;
    int connections_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// HTTPS with the given certificate and key, served by tests/fakes/fake_http_server.py.
class FakeHttpsServer {
public:
    FakeHttpsServer(nlohmann::json answers, const std::filesystem::path& cert, const std::filesystem::path& key);
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Sets (or, with nothing, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Clears interrupt_flag when the test ends (the program itself never clears it).
struct InterruptReset {
    ~InterruptReset();
};

// A test authority and a server certificate it signed for localhost, 127.0.0.1 and ::1,
// made once per test process with the openssl command.
struct TestCertificates {
    std::filesystem::path ca;        // PEM certificate of the authority
    std::filesystem::path cert;      // PEM server certificate
    std::filesystem::path key;       // its private key
    std::filesystem::path other_ca;  // an authority that signed nothing here
};
const TestCertificates& test_certificates();

// A fresh private directory under the system's temporary directory.
std::filesystem::path make_temp_dir();

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port();

}  // namespace mivak::testing
