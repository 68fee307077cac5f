/*
 * Drives read_pan_binding_with against a shell script written into a temporary directory, whose
 * answers come from files the test writes beforehand. The code under test runs the listing once,
 * then a detail query for each bluetooth line it keeps, and decides from those answers. The script
 * logs every invocation, so tests check both the result and how many queries ran. FakeNmcli owns
 * the directory and script, pan builds a detail answer, and outcome reduces the result to one
 * comparable string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../os/temp_dir.hpp"
#include "catalog/discover/pan/pan_binding_detail.hpp"
#include "os/unix/proc_fields.hpp"

namespace mivak {
namespace {

const std::string kUuidA = "0f6e4a52-8c1b-4d3e-9a7f-2b5c8d1e0a11";
const std::string kUuidB = "7d2c9b10-3e4f-4a5b-8c6d-9e0f1a2b3c4d";
// The script's echo of "$*" drops the program path and joins arguments with spaces, so logged
// lines are compared against the arguments alone.
const std::string kListCommand = "-g UUID,TYPE connection show --active";
const std::string kFields = "GENERAL.IP-IFACE,GENERAL.STATE,bluetooth.bdaddr,bluetooth.type";

// A stand-in for nmcli: logs each command line, prints the file "active" for the listing and
// the file named after the UUID for one connection, and fails when that file is missing.
class FakeNmcli {
public:
    // Paths are baked into the script in single quotes, and in the detail query the UUID is the
    // eighth argument. exec replaces the shell, so "exit 9" runs only for an unrecognised first
    // argument, while a missing answer file makes cat fail instead. The chmod makes the script
    // executable.
    FakeNmcli() {
        write("nmcli",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + dir_.file("log") + "'\n"
              "case \"$1\" in\n"
              "  -g) exec cat '" + dir_.file("active") + "' ;;\n"
              "  --escape) exec cat '" + dir_.path() + "/conn-'\"$8\" ;;\n"
              "esac\n"
              "exit 9\n");
        ::chmod(dir_.file("nmcli").c_str(), 0700);
    }

    // Each call truncates and rewrites the file, so a second active() or connection() replaces the
    // earlier text.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_.file(name)) << text; }
    void active(const std::string& text) const { write("active", text); }
    void connection(const std::string& uuid, const std::string& text) const { write("conn-" + uuid, text); }

    Result<PanBinding> read(const std::string& interface) const {
        return read_pan_binding_with(dir_.file("nmcli"), interface);
    }
    // When nothing has run yet the log file is absent, and this returns no lines instead of
    // failing.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        auto logged = read_whole_file(dir_.file("log"));
        std::istringstream text(logged ? *logged : "");
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    std::string path() const { return dir_.file("nmcli"); }

private:
    test::TempDir dir_;
};

// Lines follow the order of kFields, each "key:value" and newline-terminated.
std::string pan(const std::string& iface, const std::string& state, const std::string& bdaddr,
                const std::string& type) {
    return "GENERAL.IP-IFACE:" + iface + "\nGENERAL.STATE:" + state + "\nbluetooth.bdaddr:" + bdaddr +
           "\nbluetooth.type:" + type + "\n";
}

// The qualifying answer: activated on bnep0, a six-pair hex address and the panu type.
const std::string kGood = pan("bnep0", "activated", "AA:BB:CC:DD:EE:0F", "panu");

std::string outcome(const Result<PanBinding>& result) {
    if (!result) return std::string(error_code(result.error()));
    return result->connection_uuid + " " + result->bdaddr + " " + result->bluetooth_type;
}

TEST(PanBindingTest, OneActivatedPanConnectionOnTheInterfaceIsTheBinding) {
    FakeNmcli nmcli;
    nmcli.active("5e0b3f2a-1111-4222-8333-944455556666:802-3-ethernet\n" + kUuidA + ":bluetooth\n");
    nmcli.connection(kUuidA, kGood);
    EXPECT_EQ(outcome(nmcli.read("bnep0")), kUuidA + " AA:BB:CC:DD:EE:0F panu");
    // Both command lines word for word; the ethernet connection is never asked about.
    EXPECT_EQ(nmcli.log(), (std::vector<std::string>{
                               kListCommand,
                               "--escape no -t -f " + kFields + " connection show " + kUuidA,
                           }));
}

TEST(PanBindingTest, ConnectionsThatDoNotQualify) {
    struct Case {
        std::string name;
        std::string active;
        std::map<std::string, std::string> connections;
        std::string interface;
        std::string expected;
        // Number of detail queries expected; the log always holds one more line, for the listing.
        size_t detail_runs;
    };
    const std::string a = kUuidA + ":bluetooth\n";
    const std::string b = kUuidB + ":bluetooth\n";
    const std::string unavailable = "catalog_pan_unavailable";
    // "line-N" is not a UUID, yet these lines cause no invalid_uuid error, so only lines of type
    // bluetooth have their UUID checked (compare the "no UUID" case).
    auto ethernet_lines = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) lines += "line-" + std::to_string(i) + ":802-3-ethernet\n";
        return lines;
    };
    // Traced through the cases: a type must equal "bluetooth" exactly; CR before LF is stripped,
    // and lower-case addresses and nap pass; two matching connections are refused after both are
    // read; a non-matching first connection does not stop the search; with a repeated STATE key
    // the last value wins. For the line limit, 64 ethernet lines plus one bluetooth line make 65
    // and are refused before any query, while 63 plus a final unterminated line make exactly 64
    // and read.
    const Case cases[] = {
        {"no bluetooth line", kUuidA + ":802-11-wireless\n" + kUuidB + ":bluetoothx\n", {}, "bnep0", unavailable, 0},
        {"empty listing", "", {}, "bnep0", unavailable, 0},
        {"nap with CRLF lines", kUuidA + ":bluetooth\r\n",
         {{kUuidA, "GENERAL.IP-IFACE:bnep0\r\nGENERAL.STATE:activated\r\nbluetooth.bdaddr:aa:bb:cc:dd:ee:ff\r\n"
                   "bluetooth.type:nap\r\n"}},
         "bnep0", kUuidA + " aa:bb:cc:dd:ee:ff nap", 1},
        {"not activated", a, {{kUuidA, pan("bnep0", "activating", "AA:BB:CC:DD:EE:0F", "panu")}}, "bnep0",
         unavailable, 1},
        {"other interface", a, {{kUuidA, kGood}}, "bnep1", unavailable, 1},
        {"no interface asked", a, {{kUuidA, pan("", "activated", "AA:BB:CC:DD:EE:0F", "panu")}}, "", unavailable, 1},
        {"dial-up type", a, {{kUuidA, pan("bnep0", "activated", "AA:BB:CC:DD:EE:0F", "dun")}}, "bnep0", unavailable,
         1},
        {"two matches", a + b, {{kUuidA, kGood}, {kUuidB, kGood}}, "bnep0", unavailable, 2},
        {"only the second matches", a + b,
         {{kUuidA, pan("bnep1", "activated", "AA:BB:CC:DD:EE:0F", "nap")}, {kUuidB, kGood}}, "bnep0",
         kUuidB + " AA:BB:CC:DD:EE:0F panu", 2},
        // A malformed address ends the reading at once, although the next connection matches.
        {"five pairs", a + b, {{kUuidA, pan("bnep0", "activated", "AA:BB:CC:DD:EE0F", "panu")}, {kUuidB, kGood}},
         "bnep0", unavailable, 1},
        {"three-character pair", a + b,
         {{kUuidA, pan("bnep0", "activated", "AAA:BB:CC:DD:EE:F", "panu")}, {kUuidB, kGood}}, "bnep0", unavailable,
         1},
        {"non-hex digit", a + b, {{kUuidA, pan("bnep0", "activated", "AA:BB:CC:DD:EE:0G", "panu")}, {kUuidB, kGood}},
         "bnep0", unavailable, 1},
        {"no address", a, {{kUuidA, pan("bnep0", "activated", "", "panu")}}, "bnep0", unavailable, 1},
        {"line without colon ignored", a, {{kUuidA, "noise\n" + kGood}}, "bnep0", kUuidA + " AA:BB:CC:DD:EE:0F panu",
         1},
        {"repeated key keeps its last value", a, {{kUuidA, kGood + "GENERAL.STATE:deactivating\n"}}, "bnep0",
         unavailable, 1},
        {"unknown fifth key", a, {{kUuidA, kGood + "GENERAL.NAME:phone\n"}}, "bnep0", unavailable, 1},
        {"detail not UTF-8", a, {{kUuidA, kGood + "x:\xff\n"}}, "bnep0", unavailable, 1},
        {"listing not UTF-8", "\xfe:802-3-ethernet\n" + a, {{kUuidA, kGood}}, "bnep0", unavailable, 0},
        {"more than 64 lines", ethernet_lines(64) + a, {{kUuidA, kGood}}, "bnep0", unavailable, 0},
        {"64 lines, the last without newline", ethernet_lines(63) + kUuidA + ":bluetooth", {{kUuidA, kGood}},
         "bnep0", kUuidA + " AA:BB:CC:DD:EE:0F panu", 1},
        {"upper-case UUID", "0F6E4A52-8C1B-4D3E-9A7F-2B5C8D1E0A11:bluetooth\n", {}, "bnep0",
         "catalog_requires_canonical_uuid", 0},
        {"no UUID", "phone:bluetooth\n", {}, "bnep0", "invalid_uuid", 0},
        {"detail fails", a, {}, "bnep0", "catalog_unreachable", 1},
    };
    // A fresh script and directory per case keep one case's files and log out of the next.
    for (const auto& c : cases) {
        FakeNmcli nmcli;
        nmcli.active(c.active);
        for (const auto& [uuid, text] : c.connections) nmcli.connection(uuid, text);
        EXPECT_EQ(outcome(nmcli.read(c.interface)), c.expected) << c.name;
        EXPECT_EQ(nmcli.log().size(), 1 + c.detail_runs) << c.name;
    }
}

TEST(PanBindingTest, FailureOfTheListingIsTheResult) {
    FakeNmcli nmcli;  // no "active" file: the listing fails
    EXPECT_EQ(outcome(nmcli.read("bnep0")), "catalog_unreachable");
    // When the program itself cannot be found, the file error comes through unchanged rather than
    // as catalog_unreachable.
    EXPECT_EQ(outcome(read_pan_binding_with(nmcli.path() + "-missing", "bnep0")), "file_not_found");
}

}  // namespace
}  // namespace mivak
