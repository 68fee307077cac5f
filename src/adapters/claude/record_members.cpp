/*
 * Lookups on JSON object records: a member pointer, or null when the member is missing, and an
 * exact string comparison that is false for missing or non-string members.
 */
#include "adapters/claude/record_members.hpp"

#include <nlohmann/json.hpp>

namespace mivak {

const Json* record_member(const Json& record, const char* key) {
    auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

bool record_string_equals(const Json& record, const char* key, const std::string& expected) {
    const Json* value = record_member(record, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace mivak
