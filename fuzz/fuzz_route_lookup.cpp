// The kernel's answer to `ip -j route get` as a route recheck judges it: the first byte says
// whether a gateway is refused (a PAN route), the rest is the answer. Never a crash, only the
// two refusals, and an accepted answer is one route through "lo" to an ordinary parser too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/route/route_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool refuse_gateway = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    mivak::Status judged = mivak::check_route_lookup(text, "lo", refuse_gateway);
    if (!judged.ok()) {
        std::string_view code = mivak::error_code(judged.error());
        if (code != "invalid_json" && code != "catalog_route_interface_changed") std::abort();
        return 0;
    }
    auto plain = nlohmann::json::parse(text, nullptr, false);
    if (plain.is_discarded() || !plain.is_array() || plain.size() != 1 || !plain[0].is_object() ||
        plain[0].value("dev", std::string()) != "lo" || (refuse_gateway && plain[0].contains("gateway")))
        std::abort();
    return 0;
}
