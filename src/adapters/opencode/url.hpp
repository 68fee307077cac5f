// Addresses of OpenCode servers: which are accepted (loopback only), their normal form as
// saved in a peer's `url`, and their split into the parts a request needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace mivak {

// The server used when a peer saved no address, in normal form.
inline constexpr const char* kDefaultOpenCodeUrl = "http://127.0.0.1:4096";

// A resolved server address.
struct OpenCodeServer {
    std::string url;   // the normal form, as parse_opencode_url returns it
    std::string host;  // lower case, without the brackets of an IPv6 address
    std::string path;  // empty, or a path beginning with "/"; prefixed to every request path
    std::uint16_t port = 0;  // the explicit port, else 443 for https and 80 for http
    bool https = false;
};

// Checks an address (nothing means the default server) and returns its normal form: the
// scheme in lower case, "://", then the rest cut at the first "?" or "#" and without trailing
// "/"; the host keeps its case. Codes: "invalid_opencode_url", "opencode_url_must_be_loopback".
Result<std::string> parse_opencode_url(const std::optional<std::string>& url);

// Normalises an address with parse_opencode_url and splits it into an OpenCodeServer.
Result<OpenCodeServer> resolve_opencode_url(const std::optional<std::string>& url);

// True for an IP address in strict notation that is in 127.0.0.0/8 or is ::1 (an IPv4-mapped
// address is not loopback).
bool is_loopback_ip(const std::string& text);

// The "Host" header value of a server: host and port, an IPv6 host in brackets.
std::string opencode_host_header(const OpenCodeServer& server);

}  // namespace mivak
