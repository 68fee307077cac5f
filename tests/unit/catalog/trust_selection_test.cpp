/*
 * Tests the vetting of the trust file's devices, the catalog discover entry point's handling of
 * that file, and the choice of one profile from a discovery snapshot. TrustFile builds valid
 * devices that point at private key and known_hosts files, then breaks one field at a time through
 * vet_one or writes whole trust files for run_catalog_discover. ProfileSelection fills a
 * DiscoverySnapshot with devices and profiles in given binding states, then maps each selection
 * back to "name@device" so the cases read as short strings. A last test checks that a stop signal
 * raised before serving is seen and cleared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "catalog/discover_connect.hpp"
#include "catalog/trust/trust_selection.hpp"
#include "../os/temp_dir.hpp"

namespace mivak {
namespace {

// Two overloads give "ok" or the error's display text, one for a plain Status and one for any
// Result.
std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

template <typename T>
std::string code_of(const Result<T>& result) {
    return result.ok() ? "ok" : display(result.error());
}

// The n-th identifier of a kind ("d" devices, "m" mailboxes, ...), canonical.
std::string uuid_of(char kind, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(kind), n);
    return text;
}

// The key and known_hosts files are created as 0600, so every device from device() passes vetting
// unchanged.
class TrustFile : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = private_file("id_ed25519", 0600);
        known_hosts_ = private_file("known_hosts", 0600);
    }

    // The chmod sets the mode exactly, whatever the umask gave the new file.
    std::string private_file(const std::string& name, mode_t mode) {
        std::string path = dir_.file(name);
        std::ofstream(path) << "contents\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Only n varies the identifiers; sender, user, port, files and the loopback address are the
    // same for every device.
    TrustedDevice device(int n) const {
        TrustedDevice device;
        device.device_id = uuid_of('d', n);
        device.mailbox_id = uuid_of('m', n);
        device.generation = uuid_of('g', n);
        device.sender = "hub";
        device.ssh_user = "build";
        device.ssh_port = 22;
        device.identity_file = key_;
        device.known_hosts_file = known_hosts_;
        device.ssh_address = "127.0.0.1";
        return device;
    }

    // The code of vetting one device changed by `change`.
    std::string vet_one(const std::function<void(TrustedDevice&)>& change) const {
        // A trust holding only device 1, with `change` applied to it, vetted alone.
        Trust trust;
        trust.devices.push_back(device(1));
        change(trust.devices.back());
        return code_of(vet_trusted_devices(trust));
    }

    // Each call writes trust.json anew at the given mode; the default of 0600 is the private mode
    // the loader accepts.
    std::string write_trust(const std::string& text, mode_t mode = 0600) {
        std::string path = dir_.file("trust.json");
        std::filesystem::remove(path);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Mirrors device(n) with the trust file's key names. ssh_address can be dereferenced because
    // device() always sets it, and tailscale_peer_id is left out.
    nlohmann::ordered_json device_json(int n) const {
        TrustedDevice d = device(n);
        return {{"device_id", d.device_id}, {"mailbox_id", d.mailbox_id}, {"generation", d.generation},
                {"sender", d.sender}, {"ssh_user", d.ssh_user}, {"ssh_port", d.ssh_port},
                {"identity_file", d.identity_file}, {"known_hosts_file", d.known_hosts_file},
                {"ssh_address", *d.ssh_address}};
    }

    test::TempDir dir_;
    std::string key_, known_hosts_;
};

TEST_F(TrustFile, DeviceCountSchemaAndUniqueness) {
    Trust trust;
    // Sixteen devices pass and a seventeenth is refused. None of them has a tailscale peer id, so
    // leaving it unset never counts as a shared id.
    for (int n = 0; n < 16; ++n) trust.devices.push_back(device(n));
    EXPECT_EQ(code_of(vet_trusted_devices(trust)), "ok");
    trust.devices.push_back(device(16));
    EXPECT_EQ(code_of(vet_trusted_devices(trust)), "catalog_invalid_trust");
    EXPECT_EQ(code_of(vet_trusted_devices(Trust{})), "ok");
    // An empty device list passes, while schema_version 2 is refused even with a valid device.
    EXPECT_EQ(code_of(vet_trusted_devices(Trust{2, {device(1)}})), "catalog_invalid_trust");

    Trust twins{1, {device(1), device(2)}};
    twins.devices[1].device_id = twins.devices[0].device_id;
    EXPECT_EQ(code_of(vet_trusted_devices(twins)), "catalog_invalid_trust");
    Trust shared_peer{1, {device(1), device(2)}};
    // Two devices may not name the same tailscale peer; once their ids differ, the trust passes
    // again.
    shared_peer.devices[0].tailscale_peer_id = shared_peer.devices[1].tailscale_peer_id = "nodeA";
    EXPECT_EQ(code_of(vet_trusted_devices(shared_peer)), "catalog_invalid_trust");
    shared_peer.devices[1].tailscale_peer_id = "nodeB";
    EXPECT_EQ(code_of(vet_trusted_devices(shared_peer)), "ok");
}

TEST_F(TrustFile, FieldsOfOneDevice) {
    struct Case {
        const char* what;
        std::function<void(TrustedDevice&)> change;
        const char* code;
    } cases[] = {
        {"valid", [](TrustedDevice&) {}, "ok"},
        {"device_id not a UUID", [](TrustedDevice& d) { d.device_id = "desk"; }, "invalid_uuid"},
        {"upper-case mailbox_id", [](TrustedDevice& d) { d.mailbox_id = "0000006D-0000-4000-8000-000000000001"; },
         "catalog_requires_canonical_uuid"},
        {"braced generation", [](TrustedDevice& d) { d.generation = "{" + uuid_of('g', 1) + "}"; },
         "catalog_requires_canonical_uuid"},
        {"sender", [](TrustedDevice& d) { d.sender = "Hub Peer"; }, "invalid_peer_name"},
        {"tailscale peer id", [](TrustedDevice& d) { d.tailscale_peer_id = "nodeAbc_1-2"; }, "ok"},
        {"empty tailscale peer id", [](TrustedDevice& d) { d.tailscale_peer_id = ""; }, "catalog_invalid_trust"},
        {"tailscale peer id with a dot", [](TrustedDevice& d) { d.tailscale_peer_id = "node.1"; },
         "catalog_invalid_trust"},
        {"tailscale peer id of 129 bytes", [](TrustedDevice& d) { d.tailscale_peer_id = std::string(129, 'n'); },
         "catalog_invalid_trust"},
        {"bad peer id before bad address",
         [](TrustedDevice& d) {
             d.tailscale_peer_id = "n n";
             d.ssh_address = "0.0.0.0";
         },
         "catalog_invalid_trust"},
        {"no ssh address", [](TrustedDevice& d) { d.ssh_address.reset(); }, "ok"},
        {"port 0", [](TrustedDevice& d) { d.ssh_port = 0; }, "catalog_invalid_trust"},
        {"user with upper case", [](TrustedDevice& d) { d.ssh_user = "Build_User-2"; }, "ok"},
        {"user of 64 bytes", [](TrustedDevice& d) { d.ssh_user = std::string(64, 'u'); }, "ok"},
        {"user of 65 bytes", [](TrustedDevice& d) { d.ssh_user = std::string(65, 'u'); }, "catalog_invalid_trust"},
        {"empty user", [](TrustedDevice& d) { d.ssh_user = ""; }, "catalog_invalid_trust"},
        {"user with a dot", [](TrustedDevice& d) { d.ssh_user = "build.bot"; }, "catalog_invalid_trust"},
        {"user with an at sign", [](TrustedDevice& d) { d.ssh_user = "build@host"; }, "catalog_invalid_trust"},
    };
    // The table fixes the per-field codes. Peer ids allow only letters, digits, '_' and '-' up to
    // 128 bytes, and the ssh user allows the same characters, in upper case too, up to 64 bytes.
    // "bad peer id before bad address" gets the trust code rather than the address code, so the
    // peer id is checked before ssh_address.
    for (const auto& c : cases) EXPECT_EQ(vet_one(c.change), c.code) << c.what;
}

TEST_F(TrustFile, PinnedAddressForms) {
    struct Case {
        const char* address;
        const char* code;
    } cases[] = {
        {"192.168.1.20", "ok"},
        {"127.0.0.1", "ok"},
        {"10.0.0.255", "ok"},
        {"192.168.001.20", "catalog_invalid_ssh_address"},
        {"0.0.0.0", "catalog_invalid_ssh_address"},
        {"255.255.255.255", "catalog_invalid_ssh_address"},
        {"224.0.0.251", "catalog_invalid_ssh_address"},
        {"239.255.255.250", "catalog_invalid_ssh_address"},
        {"192.168.1.20 ", "catalog_invalid_ssh_address"},
        {"192.168.1", "catalog_invalid_ssh_address"},
        {"192.168.1.256", "catalog_invalid_ssh_address"},
        {"host.example", "catalog_invalid_ssh_address"},
        {"", "catalog_invalid_ssh_address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vet_one([&](TrustedDevice& d) { d.ssh_address = c.address; }), c.code) << '"' << c.address << '"';
}

TEST_F(TrustFile, SshFiles) {
    std::string link = dir_.file("link");
    std::filesystem::create_symlink(key_, link);
    std::filesystem::create_directory(dir_.file("keys.d"));
    std::filesystem::path working = std::filesystem::current_path();
    // Working in the temporary directory makes the relative "id_ed25519" name an existing file, so
    // its refusal comes from being relative, not from being missing.
    std::filesystem::current_path(dir_.path());

    struct Case {
        std::string path;
        const char* code;
    } cases[] = {
        {key_, "ok"},
        {private_file("readable", 0644), "ok"},
        {private_file("group-writable", 0664), "catalog_invalid_ssh_file"},
        {private_file("other-writable", 0602), "catalog_invalid_ssh_file"},
        {link, "catalog_invalid_ssh_file"},
        {dir_.file("missing"), "file_not_found"},
        {"id_ed25519", "catalog_invalid_ssh_file"},
        {dir_.file("keys.d"), "catalog_invalid_ssh_file"},
        // ssh expands "%" tokens and ${VAR} and splits at blanks: such a path is not the file
        // checked here.
        {private_file("key%h", 0600), "catalog_invalid_ssh_file"},
        {private_file("key$HOME", 0600), "catalog_invalid_ssh_file"},
        {private_file("key with blank", 0600), "catalog_invalid_ssh_file"},
        {private_file("key\ttab", 0600), "catalog_invalid_ssh_file"},
        {private_file("key\x7f", 0600), "catalog_invalid_ssh_file"},
        {private_file("key\"q", 0600), "catalog_invalid_ssh_file"},
        {private_file("key'q", 0600), "catalog_invalid_ssh_file"},
        {private_file("key-é", 0600), "ok"},
    };
    // Each path is tried as both the identity file and the known_hosts file, and both must give
    // the same code. A missing file alone has its own code, file_not_found.
    for (const auto& c : cases) {
        EXPECT_EQ(vet_one([&](TrustedDevice& d) { d.identity_file = c.path; }), c.code) << c.path;
        EXPECT_EQ(vet_one([&](TrustedDevice& d) { d.known_hosts_file = c.path; }), c.code) << c.path;
    }
    // The working directory is restored before the skip below, so a non-root run does not leave it
    // changed.
    std::filesystem::current_path(working);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    std::string foreign = private_file("foreign", 0600);
    // A private file owned by uid 65534 is still refused, since only the mode was valid.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(vet_one([&](TrustedDevice& d) { d.identity_file = foreign; }), "catalog_invalid_ssh_file");
}

TEST_F(TrustFile, FileAndChannelChoice) {
    // The fields are in order: the trust file, no interface, the ssh channel, the Tailscale
    // client, its socket and 5. The file does not exist yet.
    cli::Browse browse{dir_.file("trust.json"), std::nullopt, "ssh", "/usr/bin/tailscale", "/run/ts.sock", 5};
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "file_not_found");

    nlohmann::ordered_json valid = {{"schema_version", 1}, {"devices", {device_json(1)}}};
    // Valid content written as 0644 is refused for its mode before it is parsed.
    write_trust(valid.dump(), 0644);
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "catalog_config_must_be_private_owned_file");
    // Trailing data after the document and an unknown device key are both refused as JSON errors.
    write_trust(valid.dump() + " {}");
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "invalid_json");
    nlohmann::ordered_json unknown_key = valid;
    unknown_key["devices"][0]["port"] = 22;
    write_trust(unknown_key.dump());
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "invalid_json");

    // --interface is refused for ssh and tailscale, but only once the file itself is valid.
    browse.interface = "eth0";
    // With the interface still set from here on, the trust and ssh-file errors below still win.
    // This shows that vetting comes before the interface check on both channels.
    write_trust(valid.dump());
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "catalog_ssh_omit_interface");
    browse.via = "tailscale";
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "catalog_tailscale_omit_interface");
    // Schema version 2 is refused on the tailscale channel as well.
    nlohmann::ordered_json second_version = valid;
    second_version["schema_version"] = 2;
    write_trust(second_version.dump());
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "catalog_invalid_trust");
    browse.via = "ssh";
    nlohmann::ordered_json bad_key = valid;
    // A "%" in the known_hosts name is refused even when it is reached through the loaded file.
    bad_key["devices"][0]["known_hosts_file"] = private_file("known_hosts%d", 0600);
    write_trust(bad_key.dump());
    EXPECT_EQ(code_of(run_catalog_discover(browse)), "catalog_invalid_ssh_file");
}

// Builds snapshots by hand, with no network, so selection can be tested on its own.
class ProfileSelection : public ::testing::Test {
protected:
    // A reachable device `n` offering the profiles (display name, binding state).
    void add_device(int n, std::vector<std::pair<std::string, std::string>> profiles) {
        TrustedDevice device;
        device.device_id = uuid_of('d', n);
        device.mailbox_id = uuid_of('m', n);
        device.generation = uuid_of('g', n);
        device.sender = "hub";
        // Each device's directory has no profiles until the loop below adds them.
        Directory directory{1, device.device_id, "device", device.mailbox_id, device.generation, "hub", {}};
        for (const auto& [name, state] : profiles) {
            // Profile and binding ids come from n*100 + index; device 1's third profile, for
            // example, gets uuid_of('p', 102), and its peer name is "peer2".
            int index = static_cast<int>(directory.profiles.size());
            directory.profiles.push_back(Profile{uuid_of('p', n * 100 + index), name, "role",
                                                 uuid_of('b', n * 100 + index), "peer" + std::to_string(index),
                                                 "shell", "pull", state, "unknown"});
        }
        // The route's address is 0x7f000001 + n, a loopback address that differs for each device.
        auto route = std::make_shared<const DeviceRoute>(device, 0x7f000001 + n, PlainRoute{});
        snapshot_.reachable.push_back(ReachableDevice{std::move(directory), device, std::move(route)});
    }

    // "device N profile I" of the selection, or the error code.
    std::string select(const std::string& text) const {
        // On failure, the error code is returned as it stands.
        auto selected = select_profile(snapshot_, text);
        if (!selected) return code_of(selected);
        // The match must agree on profile id, device and route, so a selection that mixes one
        // entry's profile with another's route gives "selected something else". substr(34) keeps
        // the last two hex digits of the device id, so device 1 reads as "01".
        for (const auto& reachable : snapshot_.reachable)
            for (std::size_t i = 0; i < reachable.directory.profiles.size(); ++i)
                if (reachable.directory.profiles[i].profile_id == selected->profile.profile_id &&
                    reachable.device == selected->device && reachable.route == selected->route)
                    return reachable.directory.profiles[i].display_name + "@" + reachable.device.device_id.substr(34);
        return "selected something else";
    }

    DiscoverySnapshot snapshot_;
};

TEST_F(ProfileSelection, ByIdentifierOrDisplayName) {
    // Device 1 offers "review", a profile whose display name is uuid_of('p', 200), a retired "old"
    // and a changed "moved". Device 2 offers "build" (id uuid_of('p', 200)), a changed "review"
    // and a profile named uuid_of('p', 100).
    add_device(1, {{"review", "current"}, {uuid_of('p', 200), "current"}, {"old", "retired"}, {"moved", "changed"}});
    add_device(2, {{"build", "current"}, {"review", "changed"}, {uuid_of('p', 100), "current"}});
    struct Case {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"review", "review@01"},
        {"build", "build@02"},
        // A canonical UUID is matched against identifiers only, even when a display name equals it.
        {uuid_of('p', 200), "build@02"},
        {uuid_of('p', 100), "review@01"},
        // Any other notation of a UUID is a display name.
        {"{" + uuid_of('p', 100) + "}", "catalog_profile_unavailable"},
        {"Review", "catalog_profile_unavailable"},
        {" review", "catalog_profile_unavailable"},
        {"old", "catalog_profile_unavailable"},
        {uuid_of('p', 102), "catalog_profile_unavailable"},
        {"moved", "catalog_profile_unavailable"},
    };
    // "review" resolves to device 1 because device 2's copy is changed. uuid_of('p', 102) is the
    // retired "old", and matching is exact and case-sensitive with no trimming.
    for (const auto& c : cases) EXPECT_EQ(select(c.text), c.outcome) << c.text;
}

TEST_F(ProfileSelection, UpperCaseUuidIsADisplayName) {
    add_device(1, {{"review", "current"}});
    add_device(2, {{"00000070-0000-4000-8000-0000000000AB", "current"}});
    // Device 1's profile gets the lower-case form of the upper-case display name of device 2, so
    // each spelling finds a different profile.
    snapshot_.reachable[0].directory.profiles[0].profile_id = "00000070-0000-4000-8000-0000000000ab";
    EXPECT_EQ(select("00000070-0000-4000-8000-0000000000AB"), "00000070-0000-4000-8000-0000000000AB@02");
    EXPECT_EQ(select("00000070-0000-4000-8000-0000000000ab"), "review@01");
}

TEST_F(ProfileSelection, AmbiguousAcrossDevicesUnlessOneChanged) {
    add_device(1, {{"review", "current"}});
    add_device(2, {{"review", "current"}});
    // Two current profiles with one name on different devices are ambiguous. Once one of them is
    // changed, the other is chosen.
    EXPECT_EQ(select("review"), "catalog_ambiguous_profile");
    snapshot_.reachable[0].directory.profiles[0].binding_state = "changed";
    EXPECT_EQ(select("review"), "review@02");
    add_device(3, {{"twin", "current"}, {"twin", "current"}});
    // Duplicates on a single device are ambiguous too, and an empty snapshot makes any name
    // unavailable.
    EXPECT_EQ(select("twin"), "catalog_ambiguous_profile");
    EXPECT_EQ(code_of(select_profile(DiscoverySnapshot{}, "review")), "catalog_profile_unavailable");
}

TEST_F(ProfileSelection, ExpectedBindingHoldsOnlyTheSelectedProfile) {
    add_device(1, {{"review", "current"}, {"build", "current"}, {"docs", "current"}});
    auto selected = select_profile(snapshot_, "build");
    ASSERT_TRUE(selected.ok());
    // "build" is index 1 of device 1, so its binding holds uuid_of('p', 101), uuid_of('b', 101)
    // and "peer1" alone, not the other two profiles.
    Binding expected = expected_binding(*selected);
    EXPECT_EQ(expected, (Binding{1, uuid_of('d', 1), uuid_of('m', 1), uuid_of('g', 1), "hub",
                                 {{uuid_of('p', 101), uuid_of('b', 101), "peer1"}}}));
}

TEST(ConnectStop, StopAfterDiscoveryEndsBeforeServing) {
    auto guard = install_stop_signals();
    ASSERT_TRUE(guard.ok());
    // The guard is kept in an optional so that serve_selected_profile can take it and the test can
    // destroy it with reset() later.
    std::optional<StopSignalGuard> stop_signals(std::move(*guard));
    ::raise(SIGINT);
    SelectedProfile selected{TrustedDevice{}, ProfileBinding{},
                             std::make_shared<const DeviceRoute>(TrustedDevice{}, 0x7f000001, PlainRoute{})};
    // The SIGINT raised above is already pending, so serving returns an interrupted error.
    Status served = serve_selected_profile(selected, stop_signals);
    ASSERT_FALSE(served.ok());
    EXPECT_TRUE(served.error().is_interrupted());
    // Destroying the guard leaves no stop request behind for later tests.
    stop_signals.reset();
    EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace mivak
