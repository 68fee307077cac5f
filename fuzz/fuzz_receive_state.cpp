// The receiver's state file reader: any text reads without crashing, and a state that reads and
// can be written reads back from its own text to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/codex/receive/receive_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = mivak::parse_receive_state(text);
    if (!state.ok()) return 0;
    auto written = mivak::receive_state_text(*state);
    if (!written.ok()) return 0;
    auto again = mivak::parse_receive_state(*written);
    if (!again.ok()) std::abort();
    auto rewritten = mivak::receive_state_text(*again);
    if (!rewritten.ok() || *rewritten != *written || !mivak::binding_eq(again->binding, state->binding)) std::abort();
    return 0;
}
