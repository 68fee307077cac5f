// Test support: the fake HTTP/1.1 server (tests/fakes/fake_http_server.py) run as a child
// process, the environment and interrupt flag set for one test, and test certificates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivak::testing {

class FakeHttpServer {
public:
    struct Options {
        nlohmann::json answers = nlohmann::json::array({nlohmann::json::object()});
        std::string bind = "127.0.0.1";
        std::optional<std::filesystem::path> cert;  // with key: serve HTTPS
        std::optional<std::filesystem::path> key;
    };

    explicit FakeHttpServer(const Options& options);
    explicit FakeHttpServer(nlohmann::json answers);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The logged requests: method, target, version, headers ([[name, value]]) and body.
    std::vector<nlohmann::json> requests() const;
    int connections() const;

private:
    std::vector<nlohmann::json> log_entries() const;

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
// made once per test run with the openssl command.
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
