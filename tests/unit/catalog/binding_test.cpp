/*
 * Unit tests for catalog bindings, records of device, mailbox, generation, sender and bound
 * profiles. sample builds a valid binding with a chosen number of profiles whose ids differ only
 * in a counter, and most tests change one field to see which check fires first. The tests cover
 * the validation order and containment matching against published endpoint JSON. They also cover
 * the expectation object used around calls, the private-file rules and parsing of the
 * expected-binding file, and the object and array JSON forms. The rest check path comparison,
 * deriving a binding from a directory's current profiles, and checking a fetched directory against
 * a trusted device.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "catalog/binding/binding.hpp"
#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/binding/expectation.hpp"
#include "catalog/private_file.hpp"

namespace mivak {
namespace {

using Json = nlohmann::ordered_json;

const char* const uuid_a = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const uuid_b = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const uuid_c = "1b9e6679-7425-40de-944b-e07fc1f90ae7";

// snprintf pads i to 12 digits in the last UUID group, so i = 1 gives
// 00000000-0000-4000-8000-000000000001. The 36 characters plus the terminator fill the 37-byte
// buffers, which keeps each id canonical and distinct.
Binding sample(int profiles = 1) {
    Binding binding{1, uuid_a, uuid_b, uuid_c, "hub", {}};
    for (int i = 0; i < profiles; ++i) {
        char profile_id[37], binding_id[37];
        std::snprintf(profile_id, sizeof profile_id, "00000000-0000-4000-8000-%012d", i);
        std::snprintf(binding_id, sizeof binding_id, "11111111-0000-4000-8000-%012d", i);
        binding.profiles.push_back({profile_id, binding_id, "peer-" + std::to_string(i)});
    }
    return binding;
}

// For the statuses used here, display yields the error code, so a case compares "ok" or a code.
std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mivak-binding-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The mode is set explicitly after writing, because the mode a new file is created with
    // depends on the umask.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST(BindingRules, ValidateChecksInOrder) {
    struct Case {
        std::function<void(Binding&)> change;
        std::string code;
    } cases[] = {
        {[](Binding&) {}, "ok"},
        {[](Binding& b) { b.profiles.clear(); }, "ok"},
        {[](Binding& b) { b.schema_version = 2; }, "catalog_invalid_binding"},
        {[](Binding& b) { b = sample(65); b.device_id = "nonsense"; }, "catalog_invalid_binding"},
        {[](Binding& b) { b.device_id = "nonsense"; }, "invalid_uuid"},
        {[](Binding& b) { b.generation = "1B9E6679-7425-40DE-944B-E07FC1F90AE7"; }, "catalog_requires_canonical_uuid"},
        {[](Binding& b) { b.sender = "Hub"; }, "invalid_peer_name"},
        {[](Binding& b) { b.profiles[0].peer_name = std::string(65, 'a'); }, "invalid_peer_name"},
        {[](Binding& b) { b.profiles[1].profile_id = b.profiles[0].profile_id; }, "catalog_duplicate_profile"},
    };
    for (auto& c : cases) {
        // Each case starts from two profiles, so indexes 0 and 1 both exist.
        Binding binding = sample(2);
        c.change(binding);
        EXPECT_EQ(code_of(validate_binding(binding)), c.code);
    }
    // 64 profiles is the largest count that passes.
    EXPECT_EQ(code_of(validate_binding(sample(64))), "ok");
}

// A binding matches when every expected profile appears in the published JSON. One profile within
// three matches, three within one does not, and a null pointer never matches.
TEST(BindingRules, MatchingIsContainmentOfTheExpectedProfiles) {
    Binding one = sample(1), three = sample(3);
    Json three_json = catalog_endpoint_json(three), one_json = catalog_endpoint_json(one);
    EXPECT_TRUE(binding_matches(one, &one_json));
    EXPECT_TRUE(binding_matches(one, &three_json));
    EXPECT_FALSE(binding_matches(three, &one_json));
    EXPECT_FALSE(binding_matches(one, nullptr));

    Binding republished = one;
    // The same profile with a different binding_id does not match, and neither does a different
    // generation or an unsupported schema_version.
    republished.profiles[0].binding_id = uuid_c;
    Json republished_json = catalog_endpoint_json(republished);
    EXPECT_FALSE(binding_matches(one, &republished_json));
    Binding regenerated = one;
    regenerated.generation = uuid_a;
    Json regenerated_json = catalog_endpoint_json(regenerated);
    EXPECT_FALSE(binding_matches(one, &regenerated_json));
    Json invalid = one_json;
    invalid["schema_version"] = 2;
    EXPECT_FALSE(binding_matches(one, &invalid));

    Binding none = sample(0);
    // An expected binding with no profiles is contained in any valid published binding.
    EXPECT_TRUE(binding_matches(none, &three_json));
}

TEST(BindingRules, ExpectationChecksTheScopeAndMarksTheCall) {
    // This stub connector's recheck fails whenever ok is false, which lets the test change the
    // route between calls.
    struct Route : mcp::Connector {
        std::vector<std::string> command(std::string_view) const override { return {"ssh"}; }
        Status recheck() const override { return ok ? Status() : CodedError::code("route_changed"); }
        bool ok = true;
    };
    auto route = std::make_shared<Route>();
    CatalogBindingExpectation expectation(sample(1), route);
    // precheck_channel gives nothing while the recheck succeeds, and gives this message once it
    // fails.
    EXPECT_FALSE(expectation.precheck_channel());
    route->ok = false;
    EXPECT_EQ(expectation.precheck_channel(),
              "The selected channel binding is unavailable or changed; no mailbox command was sent. Discover the "
              "profile again.");

    Json meta = Json::object();
    // The scope matches only when meta holds a mivakorum/catalog entry that contains the expected
    // binding; here two published profiles contain the one expected.
    EXPECT_FALSE(expectation.matches_server_scope(nullptr));
    EXPECT_FALSE(expectation.matches_server_scope(&meta));
    meta["mivakorum/catalog"] = catalog_endpoint_json(sample(2));
    EXPECT_TRUE(expectation.matches_server_scope(&meta));

    Json arguments = {{"args", {"inbox"}}, {"_catalog_binding", nullptr}, {"more", 1}};
    // The value already under _catalog_binding is replaced in place, so it keeps its position
    // after args in the ordered JSON.
    expectation.attach_catalog_binding(arguments);
    EXPECT_EQ(arguments.begin().key(), "args");
    EXPECT_EQ(std::next(arguments.begin()).key(), "_catalog_binding");
    EXPECT_EQ(arguments["_catalog_binding"], catalog_endpoint_json(sample(1)));
}

TEST_F(TempDir, PrivateFilesMustBeSmallRegularAndOwned) {
    // Modes 0600 and 0400 are accepted, as is a file of exactly 262144 bytes. Group or other
    // permission bits, or one byte more, give catalog_config_must_be_private_owned_file.
    EXPECT_TRUE(open_private_file(write("ok", "{}")).ok());
    EXPECT_TRUE(open_private_file(write("readonly", "{}", 0400)).ok());
    EXPECT_TRUE(open_private_file(write("limit", std::string(262144, ' '))).ok());
    for (auto path : {write("group", "{}", 0640), write("other", "{}", 0604), write("large", std::string(262145, ' '))}) {
        auto opened = open_private_file(path);
        ASSERT_FALSE(opened.ok()) << path;
        EXPECT_EQ(display(opened.error()), "catalog_config_must_be_private_owned_file");
    }
    std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink((dir_ + "/ok").c_str(), link.c_str()), 0);
    auto through_link = open_private_file(link);
    ASSERT_FALSE(through_link.ok());
    // A symlink is refused with an Io-kind error, even though its target is a valid private file.
    EXPECT_EQ(through_link.error().kind(), CodedError::Kind::Io);
    EXPECT_EQ(display(open_private_file(dir_ + "/missing").error()), "file_not_found");

    // Giving the file to another user's ids needs root, so without root the ownership case is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    std::string foreign = write("foreign", "{}");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(display(open_private_file(foreign).error()), "catalog_config_must_be_private_owned_file");
}

TEST_F(TempDir, ExpectedBindingFileHoldsOneBindingWithProfiles) {
    std::string valid = catalog_endpoint_json(sample(2)).dump(2);
    // Whitespace around the JSON is accepted, including newlines, CRLF and tabs, and reading it
    // back gives the same binding.
    auto read = read_expected_binding(write("valid", "\n " + valid + "\r\n\t"));
    ASSERT_TRUE(read.ok()) << display(read.error());
    EXPECT_EQ(*read, sample(2));

    struct Case {
        std::string text;
        mode_t mode;
        std::string code;
    } cases[] = {
        {catalog_endpoint_json(sample(0)).dump(), 0600, "catalog_invalid_binding"},
        {valid + ",", 0600, "invalid_json"},
        {"\xEF\xBB\xBF" + valid, 0600, "invalid_json"},
        {R"({"schema_version":1,"schema_version":1})", 0600, "invalid_json"},
        {valid, 0640, "catalog_config_must_be_private_owned_file"},
        {catalog_endpoint_json(Binding{1, "x", uuid_b, uuid_c, "hub", sample(1).profiles}).dump(), 0600, "invalid_uuid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto result = read_expected_binding(write("case" + std::to_string(n++), c.text, c.mode));
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(display(result.error()), c.code) << c.text;
    }
}

// The round-trip test expects catalog_endpoint_json to reproduce this object exactly.
Json binding_object() {
    return Json{{"schema_version", 1u},
                {"device_id", uuid_a},
                {"mailbox_id", uuid_b},
                {"generation", uuid_c},
                {"sender", "hub"},
                {"profiles", Json::array({Json{{"profile_id", uuid_a}, {"binding_id", uuid_b}, {"peer_name", "alice"}}})}};
}

TEST(BindingReading, ObjectAndArrayFormsAndTheirRefusals) {
    auto object = binding_from_value(binding_object());
    ASSERT_TRUE(object.ok()) << display(object.error());
    EXPECT_EQ(catalog_endpoint_json(*object), binding_object());
    // The array form gives the same fields by position, each profile as [profile_id, binding_id,
    // peer_name], and parses to an equal binding.
    Json as_array = Json::array({1u, uuid_a, uuid_b, uuid_c, "hub", Json::array({Json::array({uuid_a, uuid_b, "alice"})})});
    auto array = binding_from_value(as_array);
    ASSERT_TRUE(array.ok()) << display(array.error());
    EXPECT_EQ(*array, *object);

    auto changed = [](auto change) {
        Json value = binding_object();
        change(value);
        return value;
    };
    // Refused values: arrays of the wrong length, unknown or missing keys, a schema_version of
    // 256, -0, -1 or 1.0, a null sender, an extra profile key, a short profile array, and a bare
    // string.
    Json refused[] = {
        Json::array({1u, uuid_a, uuid_b, uuid_c, "hub"}),
        Json::array({1u, uuid_a, uuid_b, uuid_c, "hub", Json::array(), 7}),
        changed([](Json& v) { v["extra"] = 1; }),
        changed([](Json& v) { v.erase("generation"); }),
        changed([](Json& v) { v["schema_version"] = 256u; }),
        changed([](Json& v) { v["schema_version"] = Json::parse("-0"); }),
        changed([](Json& v) { v["schema_version"] = -1; }),
        changed([](Json& v) { v["schema_version"] = 1.0; }),
        changed([](Json& v) { v["sender"] = nullptr; }),
        changed([](Json& v) { v["profiles"][0]["role"] = "x"; }),
        changed([](Json& v) { v["profiles"][0] = Json::array({uuid_a, uuid_b}); }),
        Json("binding"),
    };
    for (const auto& value : refused) EXPECT_FALSE(binding_from_value(value).ok()) << value.dump();
}

TEST(EndpointBinding, DatabasePathsCompareByComponents) {
    struct Case {
        const char* stored;
        const char* started;
        bool same;
    } cases[] = {
        {"/home/u/mail.sqlite3", "/home/u/mail.sqlite3", true},
        {"/home/u/mail.sqlite3", "/home//u/./mail.sqlite3", true},
        {"/home/u/mail.sqlite3/", "/home/u/mail.sqlite3", true},
        {"/home/u/mail.sqlite3", "/home/u/mail.sqlite", false},
        {"/home/u/mail.sqlite3", "/home/mail.sqlite3", false},
        {"/home/u/../u/mail.sqlite3", "/home/u/mail.sqlite3", false},
        {"home/u/mail.sqlite3", "/home/u/mail.sqlite3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_components(c.stored, c.started), c.same) << c.stored;
}

TEST(EndpointBinding, OnlyCurrentProfilesAreBound) {
    Directory directory;
    directory.device_id = uuid_a;
    directory.mailbox_id = uuid_b;
    directory.generation = uuid_c;
    directory.sender = "hub";
    // Only profiles whose binding_state is "current" are kept, in their original order, so two of
    // these four profiles remain.
    for (const char* state : {"current", "retired", "changed", "current"}) {
        Profile profile;
        profile.profile_id = uuid_a;
        profile.binding_id = uuid_b;
        profile.peer_name = std::string("peer-") + state;
        profile.binding_state = state;
        directory.profiles.push_back(profile);
    }
    Binding binding = current_binding(directory);
    EXPECT_EQ(binding.schema_version, 1);
    EXPECT_EQ(binding.sender, "hub");
    EXPECT_EQ(binding.generation, uuid_c);
    ASSERT_EQ(binding.profiles.size(), 2u);
    EXPECT_EQ(binding.profiles[0], (ProfileBinding{uuid_a, uuid_b, "peer-current"}));
}

TEST(DirectoryBinding, FetchedDirectoriesAreCheckedInOrder) {
    TrustedDevice device;
    device.device_id = uuid_a;
    device.mailbox_id = uuid_b;
    device.generation = uuid_c;
    device.sender = "hub";
    auto directory_of = [](int profiles) {
        // The fields are positional; every profile starts as current, native and codex.
        Directory directory{1, uuid_a, "laptop", uuid_b, uuid_c, "hub", {}};
        for (const auto& bound : sample(profiles).profiles)
            directory.profiles.push_back(
                Profile{bound.profile_id, "Name", "Role", bound.binding_id, bound.peer_name, "codex", "native",
                        "current", "unknown"});
        return directory;
    };
    struct Case {
        std::function<void(Directory&)> change;
        std::string code;
    } cases[] = {
        {[](Directory&) {}, "ok"},
        {[](Directory& d) { d.profiles.clear(); }, "ok"},
        {[](Directory& d) { d.profiles[1].binding_state = "retired"; d.profiles[0].delivery = "pull"; }, "ok"},
        {[](Directory& d) { d.schema_version = 2; }, "catalog_endpoint_binding_mismatch"},
        {[](Directory& d) { d.generation = uuid_a; }, "catalog_endpoint_binding_mismatch"},
        {[](Directory& d) { d.sender = "other"; }, "catalog_endpoint_binding_mismatch"},
        {[&](Directory& d) { d = directory_of(65); d.device_name = ""; }, "catalog_endpoint_binding_mismatch"},
        {[](Directory& d) { d.device_name = std::string(129, 'x'); }, "catalog_invalid_text"},
        {[](Directory& d) { d.profiles[0].profile_id = "x"; }, "invalid_uuid"},
        {[](Directory& d) { d.profiles[0].binding_id = "{" + d.profiles[0].binding_id + "}"; },
         "catalog_requires_canonical_uuid"},
        {[](Directory& d) { d.profiles[0].role = "line\nbreak"; }, "catalog_invalid_text"},
        {[](Directory& d) { d.profiles[0].harness = "Codex"; }, "invalid_peer_name"},
        {[](Directory& d) { d.profiles[1].profile_id = d.profiles[0].profile_id; }, "catalog_invalid_profile"},
        {[](Directory& d) { d.profiles[1].delivery = "push"; }, "catalog_invalid_profile"},
        {[](Directory& d) { d.profiles[1].binding_state = "gone"; }, "catalog_invalid_profile"},
        {[](Directory& d) { d.profiles[1].runtime_status = "online"; }, "catalog_invalid_profile"},
    };
    for (auto& c : cases) {
        Directory directory = directory_of(2);
        c.change(directory);
        EXPECT_EQ(code_of(check_directory_binding(device, directory)), c.code) << c.code;
    }
    // 64 profiles is still accepted.
    EXPECT_EQ(code_of(check_directory_binding(device, directory_of(64))), "ok");
}

}  // namespace
}  // namespace mivak
