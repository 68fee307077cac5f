/*
 * Tests fetch_directory and fetch_within_budget against fake programs: SetUp writes a fake ssh
 * into a private bin directory, and each run shows that directory as /usr/bin through
 * with_programs_replaced. The fake writes its arguments to the argv file, then sources the
 * behaviour file, which a test fills through answer or behave. Because run deletes argv before
 * every run, an empty ssh_arguments afterwards shows that this run never started ssh. Each run
 * skips the test when this user cannot make the private mount namespace that the view needs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalog/directory_fetch.hpp"
#include "device_fixture.hpp"
#include "replaced_program.hpp"
#include "../os/temp_dir.hpp"

namespace mivak {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr Ipv4Address loopback = (127u << 24) | 1u;

TrustedDevice pinned_device() { return test::sample_trusted_device(2222); }

// The directory copies its device id, mailbox id, generation and sender from pinned_device, so a
// fetch through that device's route accepts it; a copy with only the generation changed is what
// yields catalog_endpoint_binding_mismatch below.
Directory sample_directory() {
    Profile bob{"3b9e6679-7425-40de-944b-e07fc1f90ae7", "Bob", "Reviews things", "4b9e6679-7425-40de-944b-e07fc1f90ae7",
                "bob", "shell", "pull", "current", "unknown"};
    TrustedDevice device = pinned_device();
    return Directory{1, device.device_id, "Laptop", device.mailbox_id, device.generation, device.sender, {bob}};
}

// The exact text a successful fake ssh prints: the same JSON that directory_json gives, dumped on
// one line with no trailing newline.
std::string answer_text(const Directory& directory) { return directory_json(directory).dump(); }

template <typename T>
std::string code_of(const Result<T>& result) {
    // Turns a result into one comparable string, "ok" or the displayed error code, so case tables
    // can list plain expected strings.
    return result.ok() ? "ok" : display(result.error());
}

// A fake /usr/bin/ssh that records its arguments and then runs the shell text in "behaviour".
class DirectoryFetch : public ::testing::Test {
protected:
    // The fake prints each argument ("$@") on its own line into argv, then dot-sources behaviour
    // in the same shell, so an exit in behaviour sets the fake's exit status.
    void SetUp() override {
        ::mkdir(dir_.file("bin").c_str(), 0755);
        fake("ssh", "printf '%s\\n' \"$@\" > " + dir_.file("argv") + "\n. " + dir_.file("behaviour"));
    }

    // Puts a fake program (a shell script) under /usr/bin for the runs of this test.
    void fake(const std::string& name, const std::string& script) {
        // Each fake gets a /bin/sh shebang and mode 0755 so it can be executed under its replaced
        // /usr/bin name.
        std::string path = dir_.file("bin/" + name);
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
    }

    // The fake prints `text` and exits with `status`.
    void answer(const std::string& text, int status = 0) {
        // The text goes to its own file and is printed with cat, so quotes or dollar signs in the
        // JSON are never read as shell.
        std::ofstream(dir_.file("answer")) << text;
        behave("cat " + dir_.file("answer") + "\nexit " + std::to_string(status));
    }
    void behave(const std::string& shell) { std::ofstream(dir_.file("behaviour")) << shell << "\n"; }

    // Runs `body` where /usr/bin shows the fakes; false when this user may not make that view.
    bool run(const std::function<std::string()>& body, std::string& outcome) {
        // Without this removal, an earlier case's recorded arguments would make a fetch that never
        // ran ssh look like it did.
        std::filesystem::remove(dir_.file("argv"));
        // with_programs_replaced gives no value when the view cannot be made, which the callers
        // turn into a skip.
        auto answer = test::with_programs_replaced("/usr/bin", dir_.file("bin"), body);
        if (!answer) return false;
        outcome = *answer;
        return true;
    }

    // The arguments the fake was given, or nothing when it never ran.
    std::vector<std::string> ssh_arguments() const {
        std::vector<std::string> words;
        std::ifstream file(dir_.file("argv"));
        // One element per line, matching the printf format in the fake; an argument holding a
        // newline would be split in two.
        for (std::string line; std::getline(file, line);) words.push_back(line);
        return words;
    }

    test::TempDir dir_;
};

// Only a single JSON document, with at most one trailing newline, counts as a directory; unknown
// keys are refused at both the top and the profile level, and a failed exit wins over a valid
// answer.
TEST_F(DirectoryFetch, TheAnswerMustBeExactlyOneDirectory) {
    DeviceRoute route(pinned_device(), loopback, PlainRoute{});
    std::string valid = answer_text(sample_directory());
    nlohmann::ordered_json extra_top = directory_json(sample_directory()), extra_profile = extra_top;
    extra_top["note"] = "x";
    extra_profile["profiles"][0]["note"] = "x";
    struct Case {
        const char* name;
        std::string text;
        int status;
        const char* code;
    } cases[] = {
        {"one document", valid, 0, "ok"},
        {"followed by a newline", valid + "\n", 0, "ok"},
        {"followed by a second line", valid + "\n" + valid + "\n", 0, "invalid_json"},
        {"extra top-level key", extra_top.dump(), 0, "invalid_json"},
        {"extra profile key", extra_profile.dump(), 0, "invalid_json"},
        {"nothing", "", 0, "invalid_json"},
        {"valid answer, failed exit", valid, 1, "catalog_unreachable"},
    };
    for (const Case& c : cases) {
        answer(c.text, c.status);
        std::string outcome;
        auto body = [&] {
            auto directory = fetch_directory(route, 3s);
            // Tells a fetch that parsed some other directory apart from a true match, which would
            // otherwise also print "ok".
            if (directory && !(*directory == sample_directory())) return std::string("another directory");
            return code_of(directory);
        };
        // GTEST_SKIP returns from the whole test, so later cases are not run either.
        if (!run(body, outcome)) GTEST_SKIP() << "needs root for a private mount namespace";
        EXPECT_EQ(outcome, c.code) << c.name;
    }
    // The fake records only "$@", so the program name at the front of route_ssh_command is
    // dropped; the comparison checks the arguments of the last case's run.
    std::vector<std::string> expected = route_ssh_command(route, "catalog");
    expected.erase(expected.begin());
    EXPECT_EQ(ssh_arguments(), expected);
}

TEST_F(DirectoryFetch, ARefusingServerIsUnreachable) {
    // The stderr text and exit code 2 are both reduced to catalog_unreachable; the fetch does not
    // surface the server's own message.
    behave("echo catalog_remote_command_refused >&2\nexit 2");
    std::string outcome;
    auto body = [] {
        return code_of(fetch_directory(DeviceRoute(pinned_device(), loopback, PlainRoute{}), 3s));
    };
    if (!run(body, outcome)) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(outcome, "catalog_unreachable");
}

// The interface and the time left are checked before ssh starts: the gone interface and the short
// budgets produce errors with no ssh run, while the wrong generation is found only after the
// answer arrives.
TEST_F(DirectoryFetch, WithinBudgetChecksTheRouteThenTheAnswer) {
    Directory other_generation = sample_directory();
    other_generation.generation = "2b9e6679-7425-40de-944b-e07fc1f90ae7";
    struct Case {
        const char* name;
        std::chrono::milliseconds left;
        std::string interface;
        std::string answer;
        const char* code;
        bool ssh_runs;
    } cases[] = {
        {"fetched", 30s, "lo", answer_text(sample_directory()), "ok", true},
        {"another generation", 30s, "lo", answer_text(other_generation), "catalog_endpoint_binding_mismatch", true},
        {"another interface", 30s, "mivak-gone0", answer_text(sample_directory()), "catalog_route_interface_changed", false},
        {"under a second left", 900ms, "lo", answer_text(sample_directory()), "catalog_discovery_budget_exhausted", false},
        {"deadline passed", -1s, "lo", answer_text(sample_directory()), "catalog_discovery_budget_exhausted", false},
    };
    for (const Case& c : cases) {
        answer(c.answer);
        std::string outcome;
        auto body = [&] {
            auto fetched =
                fetch_within_budget(steady_clock::now() + c.left, pinned_device(), c.interface, std::nullopt, loopback);
            if (!fetched) return code_of(fetched);
            // A success must also return the route it made: bound to "lo" with no PAN binding, on
            // the loopback address, for the pinned device.
            const auto* kind = std::get_if<BoundInterfaceRoute>(&fetched->route->kind());
            bool as_made = kind != nullptr && *kind == BoundInterfaceRoute{"lo", std::nullopt} &&
                           fetched->route->address() == loopback && fetched->route->device() == pinned_device();
            return std::string(fetched->directory == sample_directory() && as_made ? "ok" : "another result");
        };
        if (!run(body, outcome)) GTEST_SKIP() << "needs root for a private mount namespace";
        EXPECT_EQ(outcome, c.code) << c.name;
        std::vector<std::string> words = ssh_arguments();
        EXPECT_EQ(!words.empty(), c.ssh_runs) << c.name;
        if (!words.empty()) {
            // Elements 9 and 10 of the recorded arguments must be -B lo, so the bound interface
            // reaches ssh at that place in its argument list.
            EXPECT_EQ(std::vector<std::string>(words.begin() + 9, words.begin() + 11),
                      (std::vector<std::string>{"-B", "lo"}));
        }
    }
}

TEST_F(DirectoryFetch, TheFetchGetsOnlyTheBudgetLeft) {
    // exec makes the sleeping process the one the fetch started, so the fetch has to stop that
    // process itself rather than wait 10 s.
    behave("exec sleep 10");
    std::string outcome;
    auto body = [] {
        auto start = steady_clock::now();
        auto fetched = fetch_within_budget(start + 1500ms, pinned_device(), "lo", std::nullopt, loopback);
        double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
        std::ostringstream report;
        // At least 1.4 s shows the fetch waited for roughly the 1.5 s budget rather than failing
        // at once; under 4 s shows it did not wait for the 10 s sleep.
        report << code_of(fetched) << (seconds >= 1.4 && seconds < 4.0 ? " in time" : " after " + std::to_string(seconds));
        return report.str();
    };
    if (!run(body, outcome)) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(outcome, "catalog_unreachable in time");
}

TEST_F(DirectoryFetch, APanRouteNeedsTheSamePanConnectionBeforeFetching) {
    const std::string uuid = "0b9e6679-7425-40de-944b-e07fc1f90ae7", other_uuid = "5e0b3f2a-1111-4222-8333-944455556666";
    PanBinding seen{uuid, "AA:BB:CC:DD:EE:FF", "panu"};
    // The fake NetworkManager client lists the connection in "listing" and describes it with "pan".
    fake("nmcli", "case \"$1\" in -g) exec cat " + dir_.file("listing") + " ;; esac\nexec cat " + dir_.file("pan"));
    // Builds the description the fake nmcli prints: interface lo, connection state, remote address
    // and role, one key:value pair per line.
    auto pan = [](const std::string& state, const std::string& bdaddr, const std::string& type) {
        return "GENERAL.IP-IFACE:lo\nGENERAL.STATE:" + state + "\nbluetooth.bdaddr:" + bdaddr +
               "\nbluetooth.type:" + type + "\n";
    };
    struct Case {
        const char* name;
        std::string listed_uuid;
        std::string pan;
        const char* code;
    } cases[] = {
        {"unchanged", uuid, pan("activated", "AA:BB:CC:DD:EE:FF", "panu"), "ok"},
        {"another phone", uuid, pan("activated", "AA:BB:CC:DD:EE:00", "panu"), "catalog_pan_binding_changed"},
        {"another role", uuid, pan("activated", "AA:BB:CC:DD:EE:FF", "nap"), "catalog_pan_binding_changed"},
        {"another connection", other_uuid, pan("activated", "AA:BB:CC:DD:EE:FF", "panu"), "catalog_pan_binding_changed"},
        {"going down", uuid, pan("deactivating", "AA:BB:CC:DD:EE:FF", "panu"), "catalog_pan_unavailable"},
    };
    // The answer is the same for every case, so it is written once; only listing and pan change
    // per case.
    answer(answer_text(sample_directory()));
    for (const Case& c : cases) {
        // The listing line is the connection uuid followed by ":bluetooth".
        std::ofstream(dir_.file("listing")) << c.listed_uuid << ":bluetooth\n";
        std::ofstream(dir_.file("pan")) << c.pan;
        std::string outcome;
        auto body = [&] {
            auto fetched = fetch_within_budget(steady_clock::now() + 30s, pinned_device(), "lo", seen, loopback);
            if (!fetched) return code_of(fetched);
            const auto& kind = std::get<BoundInterfaceRoute>(fetched->route->kind());
            return std::string(kind.pan_binding == seen ? "ok" : "another binding");
        };
        if (!run(body, outcome)) GTEST_SKIP() << "needs root for a private mount namespace";
        EXPECT_EQ(outcome, c.code) << c.name;
        // ssh runs only in the unchanged case, so every PAN check completes before the fetch
        // starts.
        EXPECT_EQ(ssh_arguments().empty(), outcome != "ok") << c.name;
    }
}

}  // namespace
}  // namespace mivak
