/*
 * Builds request objects for the app-server client and reads each arriving document against the
 * waiting request's id. It tells an answer from any other message and turns an answer into its
 * result or a coded rejection.
 */
#include "adapters/codex/rpc/rpc_answer.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "json_message.hpp"

namespace mivak {

namespace {

// Only numeric ids can match: 7 or 7.0 match id 7, while -7, "7" and null match nothing.
bool id_matches(const Json& value, std::uint64_t id) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
    if (value.is_number_integer()) return false;  // negative
    if (value.is_number_float()) return value.get<double>() == static_cast<double>(id);
    return false;
}

CodedError rejected(const Json& error) {
    if (error.is_object()) {
        auto code = error.find("code");
        if (code != error.end() && code->is_number_integer()) {
            // Unsigned codes are printed from uint64 so large positive values keep every digit. An
            // error {"code": -32601} becomes "codex_rpc_rejected:-32601", while a missing or
            // fractional code gives the bare code.
            std::string text = code->is_number_unsigned() ? std::to_string(code->get<std::uint64_t>())
                                                          : std::to_string(code->get<std::int64_t>());
            return CodedError::owned_code("codex_rpc_rejected:" + text);
        }
    }
    return CodedError::code("codex_rpc_rejected");
}

}  // namespace

Result<std::optional<Json>> read_rpc_answer(std::string_view text, std::uint64_t id) {
    // The parser would skip a byte order mark; only white space may stand around the document.
    if (text.starts_with("\xEF\xBB\xBF")) return CodedError::code("codex_rpc_invalid_response");
    Json document;
    std::string problem;
    if (!parse_json_message(text, document, problem) || !document.is_object())
        return CodedError::code("codex_rpc_invalid_response");
    auto found_id = document.find("id");
    // A document without this id is not the answer, so the caller keeps waiting rather than
    // failing.
    if (found_id == document.end() || !id_matches(*found_id, id)) return std::optional<Json>();
    // "error" is looked at first, so a document holding both members counts as a rejection.
    if (auto error = document.find("error"); error != document.end()) return rejected(*error);
    if (auto result = document.find("result"); result != document.end()) return std::optional<Json>(std::move(*result));
    return CodedError::code("codex_rpc_invalid_response");
}

Json rpc_request_object(std::uint64_t id, std::string_view method, const Json& params) {
    Json request = Json::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = params;
    return request;
}

Result<std::string> compact_json(const Json& value) {
    try {
        return value.dump(-1, ' ', false);
    } catch (const Json::type_error&) {
        return CodedError::code("invalid_json");
    }
}

}  // namespace mivak
