/*
 * Builds the JSON objects that OpenCode discovery reports, and updates a source's status as its
 * records are rejected or as the source fails.
 */
#include "adapters/opencode/discovered_records.hpp"

#include <nlohmann/json.hpp>

namespace mivak {

Json opencode_session_json(DiscoveredOpenCodeSession session) {
    Json object = Json::object();
    object["harness"] = "opencode";
    object["session_id"] = std::move(session.session_id);
    object["workspace"] = std::move(session.workspace);
    object["runtime_status"] = std::move(session.runtime_status);
    object["runtime_reason"] = session.runtime_reason;
    object["source"] = session.source;
    object["url"] = std::move(session.url);
    object["updated_at"] = std::move(session.updated_at);
    return object;
}

Json millis_to_seconds(const Json& value) {
    // Unsigned milliseconds cannot be negative, so plain division already rounds down.
    if (value.is_number_unsigned()) return Json(value.get<std::uint64_t>() / 1000);
    if (!value.is_number_integer()) return Json(nullptr);
    std::int64_t millis = value.get<std::int64_t>();
    std::int64_t seconds = millis / 1000;
    // C++ division truncates toward zero, so a negative remainder means stepping one second lower:
    // -1500 gives -1 with remainder -500, which becomes -2.
    if (millis % 1000 < 0) --seconds;
    return Json(seconds);
}

void reject_record(Json& source, const char* detail) {
    source["status"] = "partial";
    // Using operator[] on a missing "detail" inserts null, which then fails the string test, so
    // the first detail is written once and is never overwritten.
    if (!source["detail"].is_string()) source["detail"] = detail;
    auto rejected = source.find("rejected");
    if (rejected == source.end())
        source["rejected"] = 1;
    else
        *rejected = rejected->get<std::int64_t>() + 1;
}

void mark_unavailable(Json& source, const CodedError& error, const char* prefix) {
    source["status"] = "unavailable";
    std::string code(error_code(error));
    // With the code x and the prefix p_, a coded failure gives the error "x" and any other kind
    // gives "p_x".
    source["error"] = error.kind() == CodedError::Kind::Code ? code : prefix + code;
}

}  // namespace mivak
