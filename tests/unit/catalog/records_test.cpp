/*
 * Checks the JSON form of the catalogue, directory and trust records and the text rules their
 * fields obey. sample_catalog and sample_text describe the same catalogue, one as a struct and one
 * as the writer's exact output; catalog_with starts from that text and alters one member, so each
 * reader case differs from a valid file in one place. Readers accept either an object with named
 * members or an array of the values in member order, and the tests pin where each reader is strict
 * and where it is lenient.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "catalog/text_rules.hpp"

namespace mivak {
namespace {

// Reduces a Status to "ok" or its error code text for one-string comparisons.
std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

// Fields reach edges the writer must carry: an inode of 2^64 - 1, a role with a newline, a
// workspace with quotes, a fractional retired_at, and a sender with only name, harness and
// delivery set.
Catalog sample_catalog() {
    Catalog catalog;
    catalog.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    catalog.device_name = "desk";
    catalog.ssh_port = 2222;
    catalog.mailbox_id = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
    catalog.generation = "1b9e6679-7425-40de-944b-e07fc1f90ae7";
    catalog.database = "/home/u/mail.sqlite3";
    catalog.database_stamp = {66306, 18446744073709551615ULL};
    catalog.sender = Peer{"hub", "pull-agent", {}, {}, {}, {}, {}, Delivery::pull};
    Peer native{"bob", "claude", "2b9e6679-7425-40de-944b-e07fc1f90ae7", "/w \"q\"", {}, {}, 1.5, Delivery::native};
    catalog.profiles.push_back(Published{"3b9e6679-7425-40de-944b-e07fc1f90ae7", "Bob", "Reviews\nthings",
                                         "4b9e6679-7425-40de-944b-e07fc1f90ae7", native});
    return catalog;
}

// The catalogue file as the writer lays it out.
const char* const sample_text = R"({
  "schema_version": 1,
  "device_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "device_name": "desk",
  "ssh_port": 2222,
  "mailbox_id": "0b9e6679-7425-40de-944b-e07fc1f90ae7",
  "generation": "1b9e6679-7425-40de-944b-e07fc1f90ae7",
  "database": "/home/u/mail.sqlite3",
  "database_stamp": {
    "device": 66306,
    "inode": 18446744073709551615
  },
  "sender": {
    "name": "hub",
    "harness": "pull-agent",
    "session_id": null,
    "workspace": null,
    "socket": null,
    "url": null,
    "retired_at": null,
    "delivery": "pull"
  },
  "profiles": [
    {
      "profile_id": "3b9e6679-7425-40de-944b-e07fc1f90ae7",
      "display_name": "Bob",
      "role": "Reviews\nthings",
      "binding_id": "4b9e6679-7425-40de-944b-e07fc1f90ae7",
      "peer": {
        "name": "bob",
        "harness": "claude",
        "session_id": "2b9e6679-7425-40de-944b-e07fc1f90ae7",
        "workspace": "/w \"q\"",
        "socket": null,
        "url": null,
        "retired_at": 1.5
      }
    }
  ]
})";

// The sample catalogue as compact JSON with one member's value replaced by the raw text (or
// the member removed when there is none).
std::string catalog_with(const std::string& key, const char* raw_value) {
    // The placeholder is needed because the JSON library would re-encode a parsed value; splicing
    // raw text lets forms such as -0, 2e1, 22.0 or 18446744073709551616 reach the reader exactly
    // as typed. Assigning through operator[] also adds a member that is absent, as with "extra".
    Json object = Json::parse(sample_text);
    if (!raw_value) {
        object.erase(key);
        return object.dump();
    }
    object[key] = "@raw@";
    std::string text = object.dump();
    // 7 is the length of the quoted placeholder, quotes included.
    return text.replace(text.find("\"@raw@\""), 7, raw_value);
}

TEST(CatalogRecord, WriterLaysOutTheFileExactlyAndReadsBack) {
    auto text = catalog_pretty_text(sample_catalog());
    ASSERT_TRUE(text.ok());
    // Exact equality fixes the two-space indent, the key order, null for unset peer fields and the
    // lack of a trailing newline.
    EXPECT_EQ(*text, sample_text);
    auto read = read_catalog_json(*text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, sample_catalog());

    Catalog empty = sample_catalog();
    empty.profiles.clear();
    auto empty_text = catalog_pretty_text(empty);
    ASSERT_TRUE(empty_text.ok());
    // An empty profile list is written inline as [] rather than as an opened and closed block.
    EXPECT_NE(empty_text->find("\n  \"profiles\": []\n}"), std::string::npos);
    EXPECT_EQ(empty_text->back(), '}');

    Catalog bad = sample_catalog();
    bad.database = "/home/\xFF";
    auto bad_text = catalog_pretty_text(bad);
    ASSERT_FALSE(bad_text.ok());
    // A database path that is not valid UTF-8 makes the writer fail with invalid_json instead of
    // producing text.
    EXPECT_EQ(display(bad_text.error()), "invalid_json");
}

TEST(CatalogRecord, ReaderRefusesWhatIsNotACatalog) {
    // ssh_port may be absent, but when present must be a plain integer from 0 to 65535, so
    // fractions, exponents, strings, -0 and null fail; schema_version stops at 255. Unknown
    // top-level or profile keys, a duplicate key, text after the value and bytes before it all
    // fail, while surrounding whitespace is allowed. database_stamp needs exactly device and
    // inode, with inode within 64 unsigned bits, or a two-element array.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {catalog_with("ssh_port", nullptr), true},
        {catalog_with("ssh_port", "0"), true},
        {catalog_with("ssh_port", "65535"), true},
        {catalog_with("ssh_port", "65536"), false},
        {catalog_with("ssh_port", "22.0"), false},
        {catalog_with("ssh_port", "2e1"), false},
        {catalog_with("ssh_port", "\"22\""), false},
        {catalog_with("ssh_port", "-0"), false},
        {catalog_with("ssh_port", "null"), false},
        {catalog_with("schema_version", "255"), true},
        {catalog_with("schema_version", "256"), false},
        {catalog_with("device_id", nullptr), false},
        {catalog_with("device_id", "7"), false},
        {catalog_with("extra", "1"), false},
        {catalog_with("database_stamp", R"({"device":1})"), false},
        {catalog_with("database_stamp", R"({"device":1,"inode":2,"x":3})"), false},
        {catalog_with("database_stamp", R"({"device":1,"inode":18446744073709551616})"), false},
        {catalog_with("database_stamp", "[1,2]"), true},
        {catalog_with("profiles", R"([{"profile_id":"a","display_name":"b","role":"c","binding_id":"d",
                                      "peer":{"name":"e","harness":"f"},"extra":1}])"),
         false},
        {catalog_with("profiles", R"([["a","b","c","d",{"name":"e","harness":"f"}]])"), true},
        {catalog_with("profiles", R"([["a","b","c","d"]])"), false},
        {catalog_with("profiles", "{}"), false},
        {catalog_with("sender", R"({"name":"hub","harness":"h","delivery":"other"})"), false},
        {catalog_with("sender", R"(["hub","h"])"), false},
        {" \n" + catalog_with("device_name", "\"x\"") + "\t\r\n", true},
        {catalog_with("device_name", "\"x\"") + " {}", false},
        {"\xEF\xBB\xBF" + catalog_with("device_name", "\"x\""), false},
        {R"({"schema_version":1,"schema_version":1})", false},
        {"[]", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_catalog_json(c.text).ok(), c.reads) << c.text;
    // An absent ssh_port reads as 22.
    EXPECT_EQ(read_catalog_json(catalog_with("ssh_port", nullptr))->ssh_port, 22);
    // Text cut off mid-object reports invalid_json, the same code the writer uses for bad UTF-8.
    EXPECT_EQ(display(read_catalog_json("{").error()), "invalid_json");
}

TEST(CatalogRecord, ArrayFormAndEmbeddedPeers) {
    Json object = Json::parse(sample_text);
    Json values = Json::array();
    for (const auto& [key, value] : object.items()) values.push_back(value);
    auto read = read_catalog_json(values.dump());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, sample_catalog());
    // The array needs exactly one element per member: one more is refused, and after removing the
    // extra and then the last one it is refused as one short.
    values.push_back(1);
    EXPECT_FALSE(read_catalog_json(values.dump()).ok());
    values.erase(values.size() - 1);
    values.erase(values.size() - 1);
    EXPECT_FALSE(read_catalog_json(values.dump()).ok());

    // An unknown key inside a peer is dropped, so the next write no longer has it.
    object["sender"]["colour"] = "blue";
    auto with_extra = read_catalog_json(object.dump());
    ASSERT_TRUE(with_extra.ok());
    // Unlike the top-level and profile objects, where an unknown key refuses the file, the peer
    // reader skips it.
    EXPECT_EQ(catalog_pretty_text(*with_extra)->find("colour"), std::string::npos);
    object["sender"].erase("name");
    EXPECT_FALSE(read_catalog_json(object.dump()).ok());
}

TEST(CatalogRecord, NestingLimitHoldsInsideSkippedPeerKeys) {
    // The catalogue is level 1 and the sender level 2: 125 more levels still read.
    auto nested = [](int levels) {
        Json object = Json::parse(sample_text);
        std::string text = object.dump();
        // The deep value is N opening brackets followed by N closing ones, spliced into the sender
        // right after its name.
        std::string deep(levels, '[');
        deep += std::string(levels, ']');
        std::string marker = "\"name\":\"hub\"";
        return text.replace(text.find(marker), marker.size(), marker + ",\"deep\":" + deep);
    };
    // 125 arrays inside level 2 reach depth 127 and read; 126 reach 128 and are refused, even
    // though the key holding them is discarded.
    EXPECT_TRUE(read_catalog_json(nested(125)).ok());
    EXPECT_FALSE(read_catalog_json(nested(126)).ok());
}

TEST(DirectoryRecord, JsonReadsBackAndProfilesAreStrict) {
    Directory directory{1, "d", "name", "m", "g", "hub", {}};
    directory.profiles.push_back(Profile{"p", "Bob", "role", "b", "bob", "claude", "native", "current", "unknown"});
    Json json = directory_json(directory);
    // Unlike the catalogue, the directory names its sender with a plain string and flattens each
    // profile's peer into peer_name, harness and delivery, beside the binding and runtime states.
    EXPECT_EQ(json.dump(),
              R"({"schema_version":1,"device_id":"d","device_name":"name","mailbox_id":"m","generation":"g",)"
              R"("sender":"hub","profiles":[{"profile_id":"p","display_name":"Bob","role":"role","binding_id":"b",)"
              R"("peer_name":"bob","harness":"claude","delivery":"native","binding_state":"current",)"
              R"("runtime_status":"unknown"}]})");
    auto read = read_directory_json(json.dump());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, directory);

    // A profile with an extra key or a missing one, or a sender given as an object, is refused, so
    // every profile member is required here and none is skipped.
    Json extra = json;
    extra["profiles"][0]["runtime"] = "x";
    EXPECT_FALSE(read_directory_json(extra.dump()).ok());
    Json missing = json;
    missing["profiles"][0].erase("runtime_status");
    EXPECT_FALSE(read_directory_json(missing.dump()).ok());
    Json sender_object = json;
    sender_object["sender"] = Json::object({{"name", "hub"}});
    EXPECT_FALSE(read_directory_json(sender_object.dump()).ok());
}

TEST(TrustRecord, OptionalKeysAtTheEnd) {
    const std::string device =
        R"({"device_id":"d","mailbox_id":"m","generation":"g","sender":"hub","ssh_user":"u",)"
        R"("identity_file":"/k","known_hosts_file":"/h")";
    auto plain = read_trust_json(R"({"schema_version":1,"devices":[)" + device + "}]}");
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain->devices.size(), 1u);
    EXPECT_EQ(plain->devices[0].ssh_port, 22);
    EXPECT_FALSE(plain->devices[0].ssh_address);

    auto null_address = read_trust_json(R"({"schema_version":1,"devices":[)" + device + R"(,"ssh_address":null}]})");
    ASSERT_TRUE(null_address.ok());
    // An explicit null for ssh_address reads the same as leaving it out.
    EXPECT_EQ(*null_address, *plain);

    // Optional members follow the required ones: a wrong type for ssh_address, a port above 65535
    // or an unknown key fails. In array form eight values are required, ssh_port among them in
    // sixth place, and up to two more may follow; seven or eleven fail.
    struct Case {
        std::string devices;
        bool reads;
    } cases[] = {
        {device + R"(,"ssh_address":"10.0.0.1","tailscale_peer_id":"n1"})", true},
        {device + R"(,"ssh_address":1})", false},
        {device + R"(,"ssh_port":65536})", false},
        {device + R"(,"port":22})", false},
        {R"(["d","m","g","hub","u",22,"/k","/h"])", true},
        {R"(["d","m","g","hub","u",22,"/k","/h",null,"10.0.0.1"])", true},
        {R"(["d","m","g","hub","u",22,"/k"])", false},
        {R"(["d","m","g","hub","u",22,"/k","/h",null,null,null])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_trust_json(R"({"schema_version":1,"devices":[)" + c.devices + "]}").ok(), c.reads)
            << c.devices;
    EXPECT_FALSE(read_trust_json(R"({"schema_version":1})").ok());
    // The array form applies at the top level too, schema version then devices, and an empty
    // device list reads.
    EXPECT_TRUE(read_trust_json(R"([1,[]])").ok());
}

// Text limits are inclusive, so 128 bytes pass a limit of 128 and 129 fail; empty text fails
// whatever the limit, as do tab, DEL and bytes that are not valid UTF-8.
TEST(CatalogTextRules, LimitsControlsUuidsAndNames) {
    struct TextCase {
        std::string text;
        std::size_t limit;
        const char* code;
    } texts[] = {
        {std::string(128, 'a'), 128, "ok"},
        {std::string(129, 'a'), 128, "catalog_invalid_text"},
        {"", 1024, "catalog_invalid_text"},
        {"tab\there", 128, "catalog_invalid_text"},
        {"del\x7F", 128, "catalog_invalid_text"},
        {"next\xC2\x85line", 128, "catalog_invalid_text"},
        {"nbsp\xC2\xA0", 128, "ok"},
        {"sep\xE2\x80\xA8", 128, "ok"},
        {"broken\xFF", 128, "catalog_invalid_text"},
    };
    for (const auto& c : texts) EXPECT_EQ(code_of(check_catalog_text(c.text, c.limit)), c.code) << c.text;

    const std::string canonical = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Upper case, braces and the hyphenless form are recognised as UUIDs but refused as
    // non-canonical, a different code from text that is no UUID at all; only the lower-case
    // hyphenated form is ok.
    struct UuidCase {
        std::string text;
        const char* code;
    } uuids[] = {
        {canonical, "ok"},
        {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "catalog_requires_canonical_uuid"},
        {"{" + canonical + "}", "catalog_requires_canonical_uuid"},
        {"7c9e6679742540de944be07fc1f90ae7", "catalog_requires_canonical_uuid"},
        {"no uuid", "invalid_uuid"},
    };
    for (const auto& c : uuids) EXPECT_EQ(code_of(require_canonical_uuid(c.text)), c.code) << c.text;

    EXPECT_EQ(code_of(check_catalog_peer_name(std::string(64, 'a'))), "ok");
    // Peer names allow up to 64 characters and refuse a leading underscore or hyphen and
    // upper-case letters, all with one code.
    for (std::string name : {std::string(65, 'a'), std::string("_a"), std::string("-a"), std::string("aB")})
        EXPECT_EQ(code_of(check_catalog_peer_name(name)), "invalid_peer_name") << name;

    // On success the name itself comes back, so the result is compared to the input; an absent or
    // empty name, one of 129 bytes, or one with a dot or colon gives an empty result.
    EXPECT_EQ(is_valid_catalog_name("Desk_top-2"), "Desk_top-2");
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(std::string(129, 'a')),
          std::optional<std::string>("a.b"), std::optional<std::string>("a:b")})
        EXPECT_FALSE(is_valid_catalog_name(name));
}

}  // namespace
}  // namespace mivak
