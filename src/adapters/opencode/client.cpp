/*
 * Builds one OpenCode HTTP request and walks the server's loopback targets until one of them
 * answers. opencode_request reads the credentials, builds the optional prompt body, the Host
 * header and the target path, resolves the addresses and hands each target to run_exchange.
 * exchange_result maps the raw answer or failure to an OpenCodeResult, and moves_to_next_target
 * decides whether another address is tried. Only an unreachable failure that happened before any
 * body started moves on; success and every other failure return at once.
 */
#include "adapters/opencode/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <vector>

#include "adapters/opencode/credentials.hpp"
#include "adapters/opencode/exchange.hpp"
#include "adapters/opencode/percent_encode.hpp"
#include "adapters/opencode/targets.hpp"
#include "adapters/opencode/trust_roots.hpp"

namespace mivak {

namespace {

// body_started is false here, which is what lets the caller go on to the next address.
OpenCodeFailure unreachable() { return {CodedError::code("opencode_unreachable"), false}; }

std::string prompt_document(const std::string& text) {
    nlohmann::ordered_json part = nlohmann::ordered_json::object();
    part["type"] = "text";
    part["text"] = text;
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["parts"] = nlohmann::ordered_json::array({part});
    // The width of -1 gives compact output, and invalid UTF-8 in the text is replaced instead of
    // throwing, so any prompt text serialises.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The headers in the order the server sees them; "Expect:" only stops libcurl adding one.
std::vector<std::string> request_headers(const std::string& host_header, const std::optional<std::string>& authorization,
                                         const std::optional<std::string>& body) {
    std::vector<std::string> headers = {"Host: " + host_header, "Accept-Encoding: identity",
                                        "Accept: application/json"};
    if (authorization) headers.push_back("Authorization: " + *authorization);
    if (body) {
        headers.push_back("Content-Type: application/json");
        headers.push_back("Content-Length: " + std::to_string(body->size()));
    }
    headers.push_back("Expect:");
    return headers;
}

// A request target holds visible ASCII only, and no fragment mark.
bool is_valid_request_target(std::string_view target) {
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover control characters and the space, and 0x7F and above cover DEL
        // and every non-ASCII byte, so a path holding "a b" is refused.
        if (byte <= 0x20 || byte >= 0x7F || c == '#') return false;
    }
    return true;
}

bool is_valid_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    // A URL that libcurl cannot parse, or a handle that could not be made, counts as invalid.
    return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

bool is_http_whitespace(std::string_view body) {
    return body.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

OpenCodeResult decode_answer(ExchangeAnswer answer) {
    OpenCodeResponse response{answer.status, std::nullopt};
    // A non-2xx status is returned with no JSON and its body unread; the caller decides what that
    // status means.
    if (answer.status < 200 || answer.status > 299) return response;
    std::string_view body = answer.body;
    if (is_http_whitespace(body)) return response;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    // Parsing without exceptions yields a discarded value on bad JSON, which is reported with
    // body_started true so that no other address is tried; a body of exactly null leaves json
    // empty, just as an empty body does.
    auto value = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return OpenCodeFailure{CodedError::code("opencode_invalid_response"), true};
    if (!value.is_null()) response.json = std::move(value);
    return response;
}

OpenCodeResult exchange_result(std::variant<ExchangeAnswer, ExchangeFailure> outcome) {
    if (auto* answer = std::get_if<ExchangeAnswer>(&outcome)) return decode_answer(std::move(*answer));
    const auto& failure = std::get<ExchangeFailure>(outcome);
    // An answer over the size cap gets its own code, also marked as started.
    if (failure.reason == ExchangeFailure::Reason::TooLarge)
        return OpenCodeFailure{CodedError::code("opencode_response_too_large"), true};
    return opencode_error_code(failure.body_started, failure.error);
}

bool moves_to_next_target(const OpenCodeResult& result) {
    const auto* failure = std::get_if<OpenCodeFailure>(&result);
    // A refused connection before the body started moves on to the next address; any HTTP status,
    // or any failure with another code, stops the walk.
    return failure != nullptr && !failure->body_started && error_code(failure->error) == "opencode_unreachable";
}

}  // namespace

OpenCodeResult opencode_request(const OpenCodeServer& server, const std::string& path,
                                const std::optional<std::string>& directory,
                                const std::optional<std::string>& prompt_text) {
    // Credentials are read before any network work, so bad credentials fail without ever
    // connecting.
    auto authorization = opencode_authorization();
    if (!authorization) return OpenCodeFailure{std::move(authorization).error(), false};

    std::optional<std::string> body;
    if (prompt_text) body = prompt_document(*prompt_text);
    std::string host_header = opencode_host_header(server);
    std::string target_path = server.path + path;
    // The directory is form-encoded into the query, while `path` is appended as given.
    if (directory) target_path += "?directory=" + percent_encode(*directory, true);

    std::optional<std::vector<std::string>> addresses = resolve_server_addresses(server);
    // Having no addresses, or no usable targets, gives the same unreachable failure that a refused
    // connection gives.
    if (!addresses) return unreachable();
    std::vector<RequestTarget> targets = request_targets(server, *addresses);
    if (targets.empty()) return unreachable();

    ExchangeRequest request;
    request.headers = request_headers(host_header, *authorization, body);
    request.body = std::move(body);
    if (server.https) request.trust_roots_pem = trust_roots_pem();

    // Overwritten by the first target, since targets is not empty here.
    OpenCodeResult result = unreachable();
    for (const RequestTarget& target : targets) {
        request.url = (server.https ? "https://" : "http://") + target.authority + target_path;
        request.pinned_addresses = target.pinned_addresses;
        // Checked inside the loop because each target brings its own authority; a bad path or URL
        // ends the whole request instead of trying the next target.
        if (!is_valid_request_target(target_path) || !is_valid_url(request.url))
            return OpenCodeFailure{CodedError::code("invalid_opencode_url"), false};
        result = exchange_result(run_exchange(request));
        if (!moves_to_next_target(result)) return result;
    }
    // Reached only when every target was unreachable; the last target's failure is returned.
    return result;
}

}  // namespace mivak
