// The arguments of an MCP tool call, read as the server reads them and then parsed as a
// command line: refused or read, never a crash.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/program_line.hpp"
#include "json_strict.hpp"
#include "mcp/tool_arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = mivak::parse_json_without_duplicates(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value.ok()) return 0;
    auto arguments = mivak::mcp::read_arguments(*value);
    if (arguments.ok()) (void)mivak::cli::parse_tool_call(arguments->args);
    return 0;
}
