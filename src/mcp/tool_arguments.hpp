// The input of the tool "mivak": one command line of the program, and its JSON Schema.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalog/binding/binding.hpp"
#include "error.hpp"

namespace mivak::mcp {

struct Arguments {
    std::vector<std::string> args;       // the words after the program name
    bool wait_for_previous = false;      // accepted and carried; nothing reads it
    std::optional<Binding> catalog_binding;  // `_catalog_binding`: the binding the caller expects
};

// Reads the `arguments` object of a tools/call request (null counts as the empty object).
// Fails with the reader's message as the error's text.
Result<Arguments> read_arguments(const nlohmann::ordered_json& value);

// The JSON Schema 2020-12 of Arguments as published in the tool's `inputSchema`: type,
// additionalProperties, properties, required and $schema, in this order.
const nlohmann::ordered_json& published_input_schema();

}  // namespace mivak::mcp
