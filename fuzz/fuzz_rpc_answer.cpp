// The reading of a document that arrives while an app-server request waits: any text ends as a
// skip, a result or one of the client's codes, and a result can be written again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adapters/codex/rpc/rpc_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = mivak::read_rpc_answer(text, 2);
    if (!read.ok()) {
        std::string_view code = mivak::error_code(read.error());
        if (code != "codex_rpc_invalid_response" && code.substr(0, 18) != "codex_rpc_rejected") std::abort();
        return 0;
    }
    if (*read && !mivak::compact_json(**read).ok()) std::abort();
    return 0;
}
