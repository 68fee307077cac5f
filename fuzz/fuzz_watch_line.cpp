// The receiver's reading of a watch stream: any bytes are framed into lines within the limit,
// and every line is judged as a ready or message event without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "adapters/codex/receive/watch_line.hpp"
#include "json_strict.hpp"
#include "text.hpp"
#include "uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    for (;;) {
        std::size_t before = buffer.size();
        mivak::WatchLineTake take = mivak::take_watch_line(buffer, true);
        if (take.kind != mivak::WatchLineTake::Kind::Line && take.kind != mivak::WatchLineTake::Kind::NotUtf8) break;
        if (buffer.size() >= before) std::abort();  // every line is taken off the buffer
        if (take.kind == mivak::WatchLineTake::Kind::NotUtf8) continue;
        if (take.text.size() >= mivak::max_watch_line_bytes || !mivak::is_valid_utf8(take.text)) std::abort();
        auto value = mivak::parse_json_without_duplicates(take.text);
        if (!value.ok()) continue;
        (void)mivak::is_ready_event(*value, "bob");
        auto message = mivak::read_watch_message(*value);
        if (message.ok()) {
            auto canonical = mivak::parse_uuid(message->id);
            if (!canonical.ok() || *canonical != message->id || message->seq < 0) std::abort();
        }
    }
    return 0;
}
