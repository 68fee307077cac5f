/*
 * Validates and normalises OpenCode server addresses, accepting only http or https URLs whose host
 * is localhost or a loopback IP. parse_opencode_url strips whitespace, splits scheme and
 * authority, and checks host, port and the standard-URL rules. It then cuts any "?" or "#" and
 * trailing slashes. resolve_opencode_url runs that normaliser and splits its output again into an
 * OpenCodeServer, filling in default ports. The request-target code also uses is_loopback_ip and
 * opencode_host_header.
 */
#include "adapters/opencode/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string_view>

#include "text.hpp"

namespace mivak {

namespace {

CodedError invalid_url() { return CodedError::code("invalid_opencode_url"); }

// Only ASCII letters change, so non-ASCII bytes are compared as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Leading characters up to U+0020 go; tabs and line breaks go wherever they stand.
std::string strip_url_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    std::string out;
    out.reserve(text.size() - start);
    for (char c : text.substr(start))
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// The authority ends at the first "/", "?" or "#".
std::size_t authority_end(std::string_view after_scheme) {
    std::size_t end = after_scheme.find_first_of("/?#");
    return end == std::string_view::npos ? after_scheme.size() : end;
}

struct HostPort {
    std::string_view host;
    std::string_view port;     // empty when absent or written as a bare ":"
    bool text_after_bracket;   // "[::1]x": text after "]" that is not a port
};

Result<HostPort> split_host_port(std::string_view authority) {
    HostPort out{};
    // Bracketed IPv6: "[::1]:4096" gives host "::1" and port "4096". Text after "]" other than ":"
    // is only flagged here and fails later in check_standard_url.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return invalid_url();
        out.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (rest.substr(0, 1) == ":")
            out.port = rest.substr(1);
        else
            out.text_after_bracket = !rest.empty();
    } else {
        // Unbracketed: split at the first colon, so "localhost:80:1" gives port "80:1", which
        // parse_port then rejects.
        std::size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
    }
    if (out.host.empty()) return invalid_url();
    return out;
}

bool is_loopback_host(const std::string& lower_host) {
    // Expects lower case input; "LOCALHOST" passes only after ascii_lower.
    return lower_host == "localhost" || is_loopback_ip(lower_host);
}

// A non-empty port must be ASCII digits with a value below 65536.
Result<std::optional<std::uint16_t>> parse_port(std::string_view port) {
    if (port.empty()) return std::optional<std::uint16_t>();
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return invalid_url();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit so long input cannot overflow; "65536" fails at its last digit,
        // and "0080" gives 80.
        if (value > 0xFFFF) return invalid_url();
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// The checks a standard URL parser adds to the ones above: it reads the whole text (an
// ill-formed character or text after an IPv6 host fails it), and the address may carry no
// query and no fragment, though a bare "?" or "#" is allowed. The parser ignores trailing
// spaces and control characters.
Status check_standard_url(std::string_view text, std::string_view after_authority,
                          const HostPort& host_port) {
    if (!is_valid_utf8(text) || host_port.text_after_bracket) return invalid_url();
    std::size_t end = after_authority.size();
    while (end > 0 && static_cast<unsigned char>(after_authority[end - 1]) <= 0x20) --end;
    std::string_view rest = after_authority.substr(0, end);
    std::size_t mark = rest.find_first_of("?#");
    if (mark == std::string_view::npos) return {};
    std::string_view query;
    std::string_view fragment;
    std::size_t hash = rest.find('#', mark);
    // The query spans from "?" to "#" or the end; e.g. "/p?#" gives an empty query and fragment
    // and passes, while "/p?a" fails.
    if (rest[mark] == '?') query = rest.substr(mark + 1, hash == std::string_view::npos ? hash : hash - mark - 1);
    if (hash != std::string_view::npos) fragment = rest.substr(hash + 1);
    if (!query.empty() || !fragment.empty()) return invalid_url();
    return {};
}

}  // namespace

Result<std::string> parse_opencode_url(const std::optional<std::string>& url) {
    std::string text = strip_url_whitespace(url ? *url : std::string(kDefaultOpenCodeUrl));
    std::size_t separator = text.find("://");
    // A text starting with "://" has no scheme and is rejected before the scheme is compared.
    if (separator == std::string::npos || separator == 0) return invalid_url();
    std::string scheme = ascii_lower(std::string_view(text).substr(0, separator));
    std::string_view after_scheme = std::string_view(text).substr(separator + 3);
    std::string_view authority = after_scheme.substr(0, authority_end(after_scheme));
    if (scheme != "http" && scheme != "https") return invalid_url();
    // Any "@" in the authority is refused, so userinfo never reaches the host check.
    if (authority.find('@') != std::string_view::npos) return invalid_url();
    MIVAK_TRY(HostPort host_port, split_host_port(authority));
    // The loopback check runs before the port check, so a non-loopback host with a bad port
    // reports "opencode_url_must_be_loopback".
    if (!is_loopback_host(ascii_lower(host_port.host)))
        return CodedError::code("opencode_url_must_be_loopback");
    MIVAK_TRY_STATUS(parse_port(host_port.port));
    MIVAK_TRY_STATUS(check_standard_url(text, after_scheme.substr(authority.size()), host_port));

    std::string_view kept = after_scheme.substr(0, after_scheme.find_first_of("?#"));
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    return scheme + "://" + std::string(kept);
}

Result<OpenCodeServer> resolve_opencode_url(const std::optional<std::string>& url) {
    MIVAK_TRY(std::string normal, parse_opencode_url(url));
    std::size_t separator = normal.find("://");
    std::string_view scheme = std::string_view(normal).substr(0, separator);
    std::string_view after_scheme = std::string_view(normal).substr(separator + 3);
    std::string_view authority = after_scheme.substr(0, authority_end(after_scheme));
    std::string_view path = after_scheme.substr(authority.size());
    // These checks run again on the normal form, which parse_opencode_url has already cut at "?"
    // or "#".
    if (authority.find('@') != std::string_view::npos ||
        path.find_first_of("?#") != std::string_view::npos)
        return invalid_url();
    MIVAK_TRY(HostPort host_port, split_host_port(authority));
    // The host is lowered here, while the url field keeps the case of the normal form.
    std::string host = ascii_lower(host_port.host);
    if (!is_loopback_host(host)) return CodedError::code("opencode_url_must_be_loopback");
    MIVAK_TRY(std::optional<std::uint16_t> port, parse_port(host_port.port));

    OpenCodeServer server;
    server.https = scheme == "https";
    // The scheme's default port is used when no port or a bare ":" was written.
    server.port = port.value_or(server.https ? 443 : 80);
    server.host = std::move(host);
    server.path = std::string(path);
    server.url = std::move(normal);
    return server;
}

bool is_loopback_ip(const std::string& text) {
    // inet_pton reads c_str only up to an embedded NUL, so text holding one is never treated as
    // loopback.
    if (text.find('\0') != std::string::npos) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string opencode_host_header(const OpenCodeServer& server) {
    // Example: host "::1" on port 4096 gives "[::1]:4096"; the port is written even when it is the
    // default.
    std::string host = server.host.find(':') == std::string::npos ? server.host : "[" + server.host + "]";
    return host + ":" + std::to_string(server.port);
}

}  // namespace mivak
