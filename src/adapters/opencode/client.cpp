#include "adapters/opencode/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>
#include <string_view>
#include <vector>

#include "adapters/opencode/credentials.hpp"
#include "adapters/opencode/exchange.hpp"
#include "adapters/opencode/percent_encode.hpp"
#include "adapters/opencode/trust_roots.hpp"

namespace mivak {

namespace {

OpenCodeFailure unreachable() { return {CodedError::code("opencode_unreachable"), false}; }

std::string prompt_document(const std::string& text) {
    nlohmann::ordered_json part = nlohmann::ordered_json::object();
    part["type"] = "text";
    part["text"] = text;
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["parts"] = nlohmann::ordered_json::array({part});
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

struct ResolvedAddresses {
    std::vector<std::string> loopback;  // as text, IPv6 without brackets
    bool any_other = false;
};

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

std::optional<std::string> address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

// The system resolver's addresses for the server, split into loopback and others in order.
std::optional<ResolvedAddresses> resolve_addresses(const OpenCodeServer& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    ResolvedAddresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::optional<std::string> text = address_text(entry->ai_addr);
        if (text && is_loopback_address(entry->ai_addr))
            addresses.loopback.push_back(std::move(*text));
        else
            addresses.any_other = true;
    }
    return addresses;
}

std::string bracketed(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

struct Target {
    std::string authority;                    // what the URL names
    std::optional<std::string> pinned;        // for a named HTTPS host: its checked addresses
};

// HTTP goes to each loopback address in turn. HTTPS goes once to the host as written (its
// certificate is checked against it), only when every address is loopback, and is held to
// those addresses.
std::vector<Target> choose_targets(const OpenCodeServer& server, const ResolvedAddresses& addresses,
                                   const std::string& host_header) {
    std::vector<Target> targets;
    std::string port = std::to_string(server.port);
    if (!server.https) {
        for (const std::string& address : addresses.loopback)
            targets.push_back({bracketed(address) + ":" + port, std::nullopt});
        return targets;
    }
    if (addresses.loopback.empty() || addresses.any_other) return targets;
    std::optional<std::string> pinned;
    in6_addr ignored{};
    bool is_literal = inet_pton(AF_INET, server.host.c_str(), &ignored) == 1 ||
                      inet_pton(AF_INET6, server.host.c_str(), &ignored) == 1;
    if (!is_literal) {
        pinned = server.host + ":" + port + ":";
        for (std::size_t i = 0; i < addresses.loopback.size(); ++i)
            *pinned += (i == 0 ? "" : ",") + bracketed(addresses.loopback[i]);
    }
    targets.push_back({host_header, pinned});
    return targets;
}

// A request target holds visible ASCII only, and no fragment mark.
bool is_valid_request_target(std::string_view target) {
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '#') return false;
    }
    return true;
}

bool is_valid_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

bool is_http_whitespace(std::string_view body) {
    return body.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

OpenCodeResult decode_answer(ExchangeAnswer answer) {
    OpenCodeResponse response{answer.status, std::nullopt};
    if (answer.status < 200 || answer.status > 299) return response;
    std::string_view body = answer.body;
    if (is_http_whitespace(body)) return response;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    auto value = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return OpenCodeFailure{CodedError::code("opencode_invalid_response"), true};
    if (!value.is_null()) response.json = std::move(value);
    return response;
}

OpenCodeResult exchange_result(std::variant<ExchangeAnswer, ExchangeFailure> outcome) {
    if (auto* answer = std::get_if<ExchangeAnswer>(&outcome)) return decode_answer(std::move(*answer));
    const auto& failure = std::get<ExchangeFailure>(outcome);
    if (failure.reason == ExchangeFailure::Reason::TooLarge)
        return OpenCodeFailure{CodedError::code("opencode_response_too_large"), true};
    return opencode_error_code(failure.body_started, failure.error);
}

bool moves_to_next_target(const OpenCodeResult& result) {
    const auto* failure = std::get_if<OpenCodeFailure>(&result);
    return failure != nullptr && !failure->body_started && error_code(failure->error) == "opencode_unreachable";
}

}  // namespace

OpenCodeResult opencode_request(const OpenCodeServer& server, const std::string& path,
                                const std::optional<std::string>& directory,
                                const std::optional<std::string>& prompt_text) {
    auto authorization = opencode_authorization();
    if (!authorization) return OpenCodeFailure{std::move(authorization).error(), false};

    std::optional<std::string> body;
    if (prompt_text) body = prompt_document(*prompt_text);
    std::string host_header = opencode_host_header(server);
    std::string target_path = server.path + path;
    if (directory) target_path += "?directory=" + percent_encode(*directory, true);

    std::optional<ResolvedAddresses> addresses = resolve_addresses(server);
    if (!addresses) return unreachable();
    std::vector<Target> targets = choose_targets(server, *addresses, host_header);
    if (targets.empty()) return unreachable();

    ExchangeRequest request;
    request.headers = request_headers(host_header, *authorization, body);
    request.body = std::move(body);
    if (server.https) request.trust_roots_pem = trust_roots_pem();

    OpenCodeResult result = unreachable();
    for (const Target& target : targets) {
        request.url = (server.https ? "https://" : "http://") + target.authority + target_path;
        request.pinned_addresses = target.pinned;
        if (!is_valid_request_target(target_path) || !is_valid_url(request.url))
            return OpenCodeFailure{CodedError::code("invalid_opencode_url"), false};
        result = exchange_result(run_exchange(request));
        if (!moves_to_next_target(result)) return result;
    }
    return result;
}

}  // namespace mivak
