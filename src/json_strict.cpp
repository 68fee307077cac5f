#include "json_strict.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace mivak {

Result<Json> parse_json_without_duplicates(std::string_view text) {
    // The parser would skip a byte order mark; only white space may stand around the document.
    if (text.starts_with("\xEF\xBB\xBF")) return CodedError::code("byte order mark before the JSON document");
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool too_deep = false;
    // `depth` counts the arrays and objects around the one that starts; a value nested too
    // deeply is discarded at once, so that it is never built.
    auto check_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::array_start:
                if (depth >= json_depth_limit) too_deep = true;
                return !too_deep;
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                if (depth >= json_depth_limit) too_deep = true;
                return !too_deep;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text, check_keys);
        if (too_deep) return CodedError::code("recursion limit exceeded");
        if (!duplicate.empty()) return CodedError::owned_code("duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return CodedError::owned_code(e.what());
    }
}

}  // namespace mivak
