/*
 * Reads the `arguments` object of a tools/call request into Arguments with strict field checks,
 * and builds the JSON Schema published for that object. read_arguments accepts only the three
 * names in argument_fields, refuses a name it has already taken, and requires `args`.
 * published_input_schema builds the schema on its first call and keeps it for the rest of the
 * process.
 */
#include "mcp/tool_arguments.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_reading.hpp"

namespace mivak::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Field names in the order read_arguments dispatches on: index 0 is `args`, 1 is
// `wait_for_previous` and 2 is `_catalog_binding`. The unknown-field error lists them in the same
// order.
constexpr std::array<std::string_view, 3> argument_fields = {"args", "wait_for_previous", "_catalog_binding"};

// Every element must be text. The first element that is not ends the read with its error, so
// ["show", 5] fails as a whole.
Result<std::vector<std::string>> read_args(const Json& value) {
    if (!value.is_array()) return json_invalid_type(value, "a sequence");
    std::vector<std::string> words;
    words.reserve(value.size());
    for (const auto& word : value) {
        MIVAK_TRY(std::string text, read_json_text(word));
        words.push_back(std::move(text));
    }
    return words;
}

// Builds the schema of the record: the members of the type, then what the generator adds.
Json generated_schema() {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    Json args = Json::object();
    args["type"] = "array";
    args["items"] = Json{{"type", "string"}};
    args["description"] = R"(CLI arguments, e.g. ["inbox"], ["show","ID"], ["reply","ID","--message","answer"].)";
    schema["properties"] = Json{{"args", std::move(args)}};
    schema["required"] = Json::array({"args"});
    if (!schema.contains("title")) schema["title"] = "Arguments";
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    return schema;
}

// Removing title and description leaves type, additionalProperties, properties, required and
// $schema in insertion order, because ordered_json keeps keys in the order they were added.
Json publish(Json schema) {
    if (schema.value("type", Json()) != "object") std::abort();  // the record is an object by construction
    schema.erase("title");
    schema.erase("description");
    return schema;
}

}  // namespace

Result<Arguments> read_arguments(const Json& value) {
    static const Json empty = Json::object();
    // Example: null becomes {}, which then fails only with "missing field `args`".
    const Json& object = value.is_null() ? empty : value;
    if (!object.is_object()) return json_invalid_type(object, "struct Arguments");
    Arguments arguments;
    std::array<bool, 3> seen{};
    for (const auto& [name, member] : object.items()) {
        std::size_t index = 0;
        while (index < argument_fields.size() && argument_fields[index] != name) ++index;
        if (index == argument_fields.size())
            return json_reading_failure("unknown field `" + name +
                                        "`, expected one of `args`, `wait_for_previous`, `_catalog_binding`");
        // seen keeps a repeated name from overwriting the value taken first.
        if (seen[index]) return json_reading_failure("duplicate field `" + name + "`");
        seen[index] = true;
        if (index == 0) {
            MIVAK_TRY(arguments.args, read_args(member));
        } else if (index == 1) {
            if (!member.is_boolean()) return json_invalid_type(member, "a boolean");
            arguments.wait_for_previous = member.get<bool>();
        } else if (!member.is_null()) {
            MIVAK_TRY(arguments.catalog_binding, binding_from_value(member));
        }
    }
    if (!seen[0]) return json_reading_failure("missing field `args`");
    return arguments;
}

const Json& published_input_schema() {
    static const Json schema = publish(generated_schema());
    return schema;
}

}  // namespace mivak::mcp
