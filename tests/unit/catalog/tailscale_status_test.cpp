/*
 * Tests the reading of the Tailscale status JSON and the checks on the client executable and
 * daemon socket paths. parse_tailscale_status is driven from one valid sample document that each
 * case alters in a single place, so every expected error code points at one rule and at the order
 * in which the rules are applied. check_tailscale_paths is exercised in a fixture holding a valid
 * executable and socket in a private temporary directory. Each test then breaks either the file,
 * its mode, its owner or its parent directory.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "catalog/discover/tailscale/tailscale_status.hpp"
#include "catalog/discover/tailscale/tailscale_status_json.hpp"
#include "device_fixture.hpp"
#include "../os/temp_dir.hpp"

namespace mivak {
namespace {

using Json = nlohmann::ordered_json;

// Builds one peer entry whose host name is derived from the id, so each peer in a map stays
// distinct with a single argument.
Json peer(const std::string& id, bool online, Json addresses) {
    return {{"ID", id}, {"HostName", id + "-host"}, {"Online", online}, {"TailscaleIPs", std::move(addresses)}};
}

// A valid status document that every case starts from: a running daemon, an online self and three
// peers covering online with addresses, offline with an address, and online with no address.
Json sample_status() {
    return {{"Version", "1.102.1-t4a2b7c3d"},
            {"BackendState", "Running"},
            {"Self", {{"ID", "nSelf1CNTRL"}, {"Online", true}, {"TailscaleIPs", {"100.64.0.1"}}}},
            {"Peer",
             {{"nodekey:aa", peer("nPeerA", true, {"100.100.7.8", "fd7a:115c:a1e0::8"})},
              {"nodekey:bb", peer("nPeerB", false, {"100.101.0.2"})},
              {"nodekey:cc", peer("nPeerC", true, Json::array())}}}};
}

// Reduces a parse result to "ok" or the error's display text, so the tests can compare codes as
// plain strings.
std::string code_of(const Result<TailscaleStatus>& status) { return status.ok() ? "ok" : display(status.error()); }

TEST(TailscaleStatusJson, KeepsSelfAndEveryPeerWithItsOnlineAddress) {
    auto status = parse_tailscale_status(sample_status().dump());
    ASSERT_TRUE(status.ok()) << code_of(status);
    EXPECT_EQ(status->self_id, "nSelf1CNTRL");
    // The map is keyed by each peer's ID field, not by the "nodekey:" keys of the Peer object.
    std::map<std::string, std::optional<std::uint32_t>> expected{
        {"nPeerA", (100u << 24) | (100u << 16) | (7u << 8) | 8u}, {"nPeerB", std::nullopt}, {"nPeerC", std::nullopt}};
    EXPECT_EQ(status->peers, expected);
}

TEST(TailscaleStatusJson, RulesGiveTheirCodesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* code;
    } cases[] = {
        {"unknown keys are ignored", [](Json& s) { s["Health"] = {"x"}; s["Self"]["Extra"] = 1; }, "ok"},
        {"version 1.102. alone", [](Json& s) { s["Version"] = "1.102."; }, "ok"},
        {"older release", [](Json& s) { s["Version"] = "1.101.9"; s["BackendState"] = "Stopped"; },
         "catalog_tailscale_unsupported_version"},
        {"newer release", [](Json& s) { s["Version"] = "1.103.0"; }, "catalog_tailscale_unsupported_version"},
        {"prefix without the dot", [](Json& s) { s["Version"] = "1.1020"; }, "catalog_tailscale_unsupported_version"},
        {"version not a string", [](Json& s) { s["Version"] = 1.102; }, "catalog_tailscale_unsupported_version"},
        {"version missing", [](Json& s) { s.erase("Version"); }, "catalog_tailscale_unsupported_version"},
        {"not an object", [](Json& s) { s = Json::array({1}); }, "catalog_tailscale_unsupported_version"},
        {"daemon stopped", [](Json& s) { s["BackendState"] = "Stopped"; }, "catalog_tailscale_unavailable"},
        {"state missing", [](Json& s) { s.erase("BackendState"); }, "catalog_tailscale_unavailable"},
        {"self offline", [](Json& s) { s["Self"]["Online"] = false; }, "catalog_tailscale_unavailable"},
        {"self online as text", [](Json& s) { s["Self"]["Online"] = "true"; }, "catalog_tailscale_unavailable"},
        {"self missing", [](Json& s) { s.erase("Self"); }, "catalog_tailscale_unavailable"},
        {"self id with a blank", [](Json& s) { s["Self"]["ID"] = "n Self"; }, "catalog_tailscale_invalid_status"},
        {"self id missing", [](Json& s) { s["Self"].erase("ID"); }, "catalog_tailscale_invalid_status"},
        {"self id 129 bytes", [](Json& s) { s["Self"]["ID"] = std::string(129, 'n'); }, "catalog_tailscale_invalid_status"},
        {"peer map missing", [](Json& s) { s.erase("Peer"); }, "catalog_tailscale_invalid_status"},
        {"peer map null", [](Json& s) { s["Peer"] = nullptr; }, "catalog_tailscale_invalid_status"},
        {"peer map empty", [](Json& s) { s["Peer"] = Json::object(); }, "ok"},
        {"peer not an object", [](Json& s) { s["Peer"]["nodekey:dd"] = 5; }, "catalog_tailscale_invalid_status"},
        {"peer online as number", [](Json& s) { s["Peer"]["nodekey:aa"]["Online"] = 1; }, "catalog_tailscale_invalid_status"},
        {"peer addresses missing", [](Json& s) { s["Peer"]["nodekey:aa"].erase("TailscaleIPs"); },
         "catalog_tailscale_invalid_status"},
        {"peer addresses as text", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = "100.64.0.9"; },
         "catalog_tailscale_invalid_status"},
        {"address not a string", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {100}; },
         "catalog_tailscale_invalid_status"},
        {"address not an address", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"peer.ts.net"}; },
         "catalog_tailscale_invalid_status"},
        {"address with a NUL and more after it",
         [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {std::string("100.64.0.9\0junk", 15)}; },
         "catalog_tailscale_invalid_status"},
        {"address with a leading zero", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"100.064.0.9"}; },
         "catalog_tailscale_invalid_status"},
        {"private LAN address", [](Json& s) { s["Peer"]["nodekey:bb"]["TailscaleIPs"] = {"192.168.1.20"}; },
         "catalog_tailscale_invalid_status"},
        {"just below the range", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"100.63.255.255"}; },
         "catalog_tailscale_invalid_status"},
        {"just above the range", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"100.128.0.0"}; },
         "catalog_tailscale_invalid_status"},
        {"top of the range", [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"100.127.255.255"}; }, "ok"},
        {"two addresses in range",
         [](Json& s) { s["Peer"]["nodekey:aa"]["TailscaleIPs"] = {"100.64.0.9", "fd7a::9", "100.64.0.10"}; },
         "catalog_tailscale_invalid_status"},
        {"peer id invalid", [](Json& s) { s["Peer"]["nodekey:aa"]["ID"] = "n/Peer"; }, "catalog_tailscale_invalid_status"},
        {"peer is self", [](Json& s) { s["Peer"]["nodekey:aa"]["ID"] = "nSelf1CNTRL"; }, "catalog_tailscale_invalid_status"},
        {"two members with one id", [](Json& s) { s["Peer"]["nodekey:bb"]["ID"] = "nPeerA"; },
         "catalog_tailscale_invalid_status"},
        {"64 peers",
         [](Json& s) {
             s["Peer"] = Json::object();
             // Exactly 64 peers pass and 65 are refused; both cases replace the whole map, so only
             // the count differs.
             for (int i = 0; i < 64; ++i) s["Peer"]["k" + std::to_string(i)] = peer("n" + std::to_string(i), true, Json::array());
         },
         "ok"},
        {"65 peers",
         [](Json& s) {
             s["Peer"] = Json::object();
             for (int i = 0; i < 65; ++i) s["Peer"]["k" + std::to_string(i)] = peer("n" + std::to_string(i), true, Json::array());
         },
         "catalog_tailscale_invalid_status"},
    };
    for (const Case& c : cases) {
        // A fresh sample for each case, so no change leaks into the next one.
        Json status = sample_status();
        c.change(status);
        EXPECT_EQ(code_of(parse_tailscale_status(status.dump())), c.code) << c.name;
    }
}

TEST(TailscaleStatusJson, RefusesTextThatIsNotOneStrictDocument) {
    std::string valid = sample_status().dump();
    std::string nested = valid;
    // The root object is one level, so 127 nested arrays make 128 levels and are refused, while
    // the 126 below make 127 and pass. Together the two cases pin the depth limit.
    nested.insert(nested.size() - 1, R"(,"Deep":)" + std::string(127, '[') + std::string(127, ']'));
    std::string nested_ok = valid;
    nested_ok.insert(nested_ok.size() - 1, R"(,"Deep":)" + std::string(126, '[') + std::string(126, ']'));
    std::string repeated = valid;
    // The same key twice in one object is refused, even though both values are valid.
    repeated.insert(repeated.size() - 1, R"(,"BackendState":"Running")");
    EXPECT_EQ(code_of(parse_tailscale_status(nested_ok)), "ok");
    // Whitespace around a single document is accepted.
    EXPECT_EQ(code_of(parse_tailscale_status("  " + valid + "\n")), "ok");
    // Refused: too deep, a repeated key, two documents back to back, plain text, and an empty
    // input. The message shows only the first 40 characters, because the nested texts are long.
    for (const std::string& text : {nested, repeated, valid + valid, std::string("Tailscale is stopped."), std::string()})
        EXPECT_EQ(code_of(parse_tailscale_status(text)), "catalog_tailscale_invalid_status") << text.substr(0, 40);
}

// A client executable and a daemon socket in a private directory, both valid to begin with.
class TailscalePaths : public ::testing::Test {
protected:
    // The script only has to exist with execute bits, since these tests check the paths and do not
    // run it.
    void SetUp() override {
        binary_ = dir_.file("tailscale");
        std::ofstream(binary_) << "#!/bin/sh\nexit 1\n";
        ::chmod(binary_.c_str(), 0755);
        socket_ = test::make_unix_socket(dir_.file("tailscaled.sock"));
    }

    // The chmod after the mkdir sets the mode exactly, because the mode given to mkdir is reduced
    // by the umask and chmod is not.
    std::string subdir(const std::string& name, mode_t mode) {
        std::string path = dir_.file(name);
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Gives "ok" or the error's display text, in the same way as code_of above.
    std::string check(const std::string& binary, const std::string& socket) {
        Status status = check_tailscale_paths(binary, socket);
        return status.ok() ? "ok" : display(status.error());
    }

    test::TempDir dir_;
    std::string binary_;
    std::string socket_;
};

// A valid pair passes. Mode 0100 shows that the owner's execute bit alone is enough, and a
// world-writable socket still passes, because only its parent directory and owner are judged.
TEST_F(TailscalePaths, AcceptsOwnedExecutableAndSocket) {
    EXPECT_EQ(check(binary_, socket_), "ok");
    ::chmod(binary_.c_str(), 0100);
    EXPECT_EQ(check(binary_, socket_), "ok") << "one execute bit is enough";
    ::chmod(socket_.c_str(), 0666);
    EXPECT_EQ(check(binary_, socket_), "ok") << "the socket's own mode is not examined";
}

TEST_F(TailscalePaths, RefusesExecutablesOthersCouldReplace) {
    ::symlink(binary_.c_str(), dir_.file("link").c_str());
    std::string open_dir = subdir("open", 0777);
    std::string group_dir = subdir("group", 0770);
    // The three copies are valid executables in themselves. They are refused for where they sit (a
    // world-writable or group-writable directory) or for a file name that is not UTF-8.
    std::string in_open = open_dir + "/tailscale", in_group = group_dir + "/tailscale", not_utf8 = dir_.file("\xff");
    for (const std::string& copy : {in_open, in_group, not_utf8}) {
        std::ofstream(copy) << "#!/bin/sh\n";
        ::chmod(copy.c_str(), 0755);
    }
    // A symlink, a missing file, a relative name, an empty path and a directory are refused as
    // well.
    for (const std::string& binary : {dir_.file("link"), dir_.file("missing"), std::string("tailscale"), std::string(),
                                      dir_.path(), in_open, in_group, not_utf8})
        EXPECT_EQ(check(binary, socket_), "catalog_tailscale_invalid_binary") << binary;
    // 0644 has no execute bit, 0775 is group-writable, 0757 is other-writable, and 04777 adds
    // setuid to world-writable; each is refused.
    for (mode_t mode : {0644, 0775, 0757, 04777}) {
        ::chmod(binary_.c_str(), mode);
        EXPECT_EQ(check(binary_, socket_), "catalog_tailscale_invalid_binary") << std::oct << mode;
    }
    // The socket is missing, yet the binary code comes back, because the client is checked first.
    EXPECT_EQ(check(binary_, dir_.file("missing.sock")), "catalog_tailscale_invalid_binary") << "the client is checked first";
}

TEST_F(TailscalePaths, RefusesSocketsOthersCouldReplace) {
    ::symlink(socket_.c_str(), dir_.file("link.sock").c_str());
    std::ofstream(dir_.file("plain")) << "";
    // The socket sits in a group-writable directory; the next one sits in a world-writable
    // directory with the sticky bit, which is refused too.
    std::string group_socket = test::make_unix_socket(subdir("group", 0775) + "/s.sock");
    std::string sticky_socket = test::make_unix_socket(subdir("sticky", 01777) + "/s.sock");
    for (const std::string& socket : {dir_.file("link.sock"), dir_.file("plain"), dir_.file("missing.sock"),
                                      std::string("tailscaled.sock"), std::string(), group_socket, sticky_socket})
        EXPECT_EQ(check(binary_, socket), "catalog_tailscale_invalid_socket") << socket;
}

TEST_F(TailscalePaths, RefusesForeignOwners) {
    // Only root can change a file's owner to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string foreign_dir = subdir("foreign", 0755);
    // The directory is given to nobody but stays 0755, so only its owner makes the files inside it
    // unacceptable.
    ASSERT_EQ(::chown(foreign_dir.c_str(), nobody->pw_uid, 0), 0);
    std::string binary_in_foreign = foreign_dir + "/tailscale";
    std::ofstream(binary_in_foreign) << "#!/bin/sh\n";
    ::chmod(binary_in_foreign.c_str(), 0755);
    std::string socket_in_foreign = test::make_unix_socket(foreign_dir + "/s.sock");
    EXPECT_EQ(check(binary_in_foreign, socket_), "catalog_tailscale_invalid_binary");
    EXPECT_EQ(check(binary_, socket_in_foreign), "catalog_tailscale_invalid_socket");

    ASSERT_EQ(::chown(binary_.c_str(), nobody->pw_uid, 0), 0);
    EXPECT_EQ(check(binary_, socket_), "catalog_tailscale_invalid_binary");
    // The binary goes back to root, which is the test's own user here. Otherwise the binary check,
    // which runs first, would hide the socket's error.
    ASSERT_EQ(::chown(binary_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(socket_.c_str(), nobody->pw_uid, 0), 0);
    EXPECT_EQ(check(binary_, socket_), "catalog_tailscale_invalid_socket");
}

}  // namespace
}  // namespace mivak
