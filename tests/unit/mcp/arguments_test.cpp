/*
 * Checks how a tool call's argument object is read into its record and refused, the member order
 * of the published input schema, the two accepted shapes of a catalogue binding, and the limits of
 * the JSON message parser. Every input is built with `message`, which goes through that same
 * parser. A text the parser refuses therefore shows up as a test failure carrying the parser's
 * error text, not as a strange read result further on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/binding/binding.hpp"
#include "json_message.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_arguments.hpp"

namespace mivak::mcp {
namespace {

// Parses `text` with the message parser and records a non-fatal test failure with the parser's
// error text when it refuses. The returned value is whatever the parser left in `value`.
Json message(const std::string& text) {
    Json value;
    std::string error;
    EXPECT_TRUE(parse_json_message(text, value, error)) << error;
    return value;
}

// One complete binding in object form. It is reused as the `_catalog_binding` member of an
// argument object and as the reference that the positional array form must read equal to.
const std::string binding_text =
    R"({"schema_version":1,"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","mailbox_id":"0b9e6679-7425-40de-944b-e07fc1f90ae7","generation":"1b9e6679-7425-40de-944b-e07fc1f90ae7","sender":"hub","profiles":[{"profile_id":"2b9e6679-7425-40de-944b-e07fc1f90ae7","binding_id":"3b9e6679-7425-40de-944b-e07fc1f90ae7","peer_name":"alice"}]})";

TEST(ToolArguments, ReadsTheRecord) {
    auto plain = read_arguments(message(R"({"args":["inbox"]})"));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->args, std::vector<std::string>{"inbox"});
    EXPECT_FALSE(plain->wait_for_previous);
    EXPECT_FALSE(plain->catalog_binding);

    // The binding text is spliced between two raw pieces, so this object carries all three known
    // members. An empty `args` list is still accepted.
    auto full = read_arguments(message(R"({"wait_for_previous":true,"_catalog_binding":)" + binding_text +
                                       R"(,"args":[]})"));
    ASSERT_TRUE(full.ok()) << display(full.error());
    EXPECT_TRUE(full->wait_for_previous);
    ASSERT_TRUE(full->catalog_binding);
    EXPECT_EQ(full->catalog_binding->profiles.at(0).peer_name, "alice");

    // An explicit null binding reads the same as an absent one: no binding is set.
    auto null_binding = read_arguments(message(R"({"args":["inbox"],"_catalog_binding":null})"));
    ASSERT_TRUE(null_binding.ok());
    EXPECT_FALSE(null_binding->catalog_binding);
}

TEST(ToolArguments, RefusesWhatIsNotTheRecord) {
    // Each case pairs an input with the exact refusal text. `null` is refused as a missing `args`,
    // not as a wrong type. A repeated `args` is refused here even though the parser itself keeps
    // repeated members. A binding object is checked member by member down to its first missing
    // field.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"{}", "missing field `args`"},
        {"null", "missing field `args`"},
        {R"({"args":["inbox"],"limit":5})",
         "unknown field `limit`, expected one of `args`, `wait_for_previous`, `_catalog_binding`"},
        {R"({"args":["inbox"],"args":["show"]})", "duplicate field `args`"},
        {R"({"args":["inbox",5]})", "invalid type: integer `5`, expected a string"},
        {R"({"args":"inbox"})", "invalid type: string \"inbox\", expected a sequence"},
        {R"({"args":["inbox"],"wait_for_previous":null})", "invalid type: null, expected a boolean"},
        {R"({"args":["inbox"],"_catalog_binding":{"schema_version":1}})", "missing field `device_id`"},
    };
    for (const auto& c : cases) {
        auto read = read_arguments(message(c.text));
        ASSERT_FALSE(read.ok()) << c.text;
        EXPECT_EQ(display(read.error()), c.message) << c.text;
    }
}

// Member order is taken from `items()`, so the test holds only while the schema is built with an
// insertion-ordered JSON type. The 82-character length pins the description text exactly.
TEST(ToolArguments, PublishedSchemaKeepsItsMembersInOrder) {
    const Json& schema = published_input_schema();
    std::vector<std::string> names;
    for (const auto& [name, value] : schema.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"type", "additionalProperties", "properties", "required", "$schema"}));
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema["properties"].dump(),
              R"({"args":{"type":"array","items":{"type":"string"},"description":"CLI arguments, e.g. [\"inbox\"], [\"show\",\"ID\"], [\"reply\",\"ID\",\"--message\",\"answer\"]."}})");
    EXPECT_EQ(schema["properties"]["args"]["description"].get<std::string>().size(), 82u);
}

// The object form read and written back by `catalog_endpoint_json` must dump exactly like the
// input. The positional array form must read into an equal Binding. Refused are: an array one
// element short, an array one element long, an object with an unknown member, a `schema_version`
// of 256, and a repeated member.
TEST(BindingReader, ReadsBothFormsAndRefusesOthers) {
    auto object = binding_from_value(message(binding_text));
    ASSERT_TRUE(object.ok());
    EXPECT_EQ(catalog_endpoint_json(*object).dump(), message(binding_text).dump());
    auto array = binding_from_value(message(
        R"([1,"7c9e6679-7425-40de-944b-e07fc1f90ae7","0b9e6679-7425-40de-944b-e07fc1f90ae7","1b9e6679-7425-40de-944b-e07fc1f90ae7","hub",[["2b9e6679-7425-40de-944b-e07fc1f90ae7","3b9e6679-7425-40de-944b-e07fc1f90ae7","alice"]]])"));
    ASSERT_TRUE(array.ok()) << display(array.error());
    EXPECT_EQ(*array, *object);

    for (const std::string& bad : std::vector<std::string>{std::string(R"([1,"a","b","c","hub"])"), std::string(R"([1,"a","b","c","hub",[],7])"),
                            binding_text.substr(0, binding_text.size() - 1) + R"(,"extra":1})",
                            R"({"schema_version":256,"device_id":"a","mailbox_id":"b","generation":"c","sender":"d","profiles":[]})",
                            R"({"schema_version":1,"schema_version":1,"device_id":"a","mailbox_id":"b","generation":"c","sender":"d","profiles":[]})"}) {
        EXPECT_FALSE(binding_from_value(message(bad)).ok()) << bad;
    }
}

// The parser keeps both members of `{"a":1,"a":2}` (size 2), and lookup by key finds the first.
// Nesting 128 arrays deep passes and 129 fails. An invalid UTF-8 byte inside a string is refused,
// and so is a second value after the first.
TEST(JsonMessage, KeepsRepeatedMembersAndRefusesDeepNesting) {
    Json value;
    std::string error;
    ASSERT_TRUE(parse_json_message(R"({"a":1,"a":2})", value, error));
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value["a"], 1);
    EXPECT_FALSE(parse_json_message(std::string(129, '[') + std::string(129, ']'), value, error));
    EXPECT_TRUE(parse_json_message(std::string(128, '[') + std::string(128, ']'), value, error)) << error;
    EXPECT_FALSE(parse_json_message("{\"a\":\"\xff\"}", value, error));
    EXPECT_FALSE(parse_json_message("1 2", value, error));
}

}  // namespace
}  // namespace mivak::mcp
