// The program's command line and the MCP tool's command line: any words are read or refused,
// never crash.
#include <cstdint>
#include <vector>

#include "cli/program_line.hpp"
#include "fuzz_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = mivak::fuzz::split_at_nul(data, size);
    (void)mivak::cli::parse_tool_call(args);
    args.insert(args.begin(), "mivak");
    (void)mivak::cli::parse_command_line(args);
    return 0;
}
