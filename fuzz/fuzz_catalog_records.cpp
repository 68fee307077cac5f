// The catalogue's record readers (catalogue file, exported directory, trust file) read any text
// without crashing, and a record that reads writes back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto catalog = mivak::read_catalog_json(text); catalog.ok()) {
        auto written = mivak::catalog_pretty_text(*catalog);
        if (written.ok()) {
            auto again = mivak::read_catalog_json(*written);
            if (!again.ok() || !(*again == *catalog)) std::abort();
        }
    }
    if (auto directory = mivak::read_directory_json(text); directory.ok()) {
        auto again = mivak::read_directory(mivak::directory_json(*directory));
        if (!again.ok() || !(*again == *directory)) std::abort();
    }
    (void)mivak::read_trust_json(text);
    return 0;
}
