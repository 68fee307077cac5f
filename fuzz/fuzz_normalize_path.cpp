// normalize_path and lexical_normalize_path: the result is absolute, holds no "." or ".."
// component, and normalising it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "paths.hpp"

namespace {

void check_normal(const std::filesystem::path& path) {
    if (!path.is_absolute()) std::abort();
    for (const auto& part : path.relative_path())
        if (part == "." || part == "..") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    auto lexical = mivak::lexical_normalize_path(text);
    check_normal(lexical);
    if (mivak::lexical_normalize_path(lexical) != lexical) std::abort();
    auto resolved = mivak::normalize_path(text);
    check_normal(resolved);
    return 0;
}
