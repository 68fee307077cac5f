/*
 * Builds the client's half of the WebSocket opening handshake: a random Base64 key, the GET
 * request that carries it, and the accept value the server must echo, hashed with SHA-1 from
 * libnettle looked up at run time. A caller sends websocket_handshake_request with a key from
 * new_websocket_key, computes websocket_accept_key from that same key, and hands the server's
 * answer head with that value to check_handshake_answer. Header names are matched
 * case-insensitively and values are trimmed of spaces and tabs. Every failure here is the single
 * code "codex_websocket_failure".
 */
#include "adapters/codex/rpc/websocket_handshake.hpp"

#include <nettle/sha1.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base64.hpp"
#include "nettle_library.hpp"
#include "random_bytes.hpp"

namespace mivak {

namespace {

// Appended to the key's text before hashing in websocket_accept_key.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The number of random bytes that new_websocket_key encodes as the key.
constexpr std::size_t kKeyBytes = 16;

CodedError handshake_failure() { return CodedError::code("codex_websocket_failure"); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only ASCII A to Z are lowered, so any other byte must match exactly; "WebSocket"
               // equals "websocket", and strings of different lengths fail before any comparison.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Only spaces and tabs are stripped, from both ends; lines have already been split on CRLF, so no
// CR reaches this.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The characters allowed in a header name; a name with anything else, such as a space before the
// colon, rejects the whole answer.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    // For "keep-alive, Upgrade" the first piece "keep-alive" fails, the text up to and including
    // the comma is dropped, and " Upgrade" trims to "Upgrade" and matches.
    while (!value.empty()) {
        auto comma = value.find(',');
        if (equals_ignoring_case(trim_spaces(value.substr(0, comma)), token)) return true;
        // On the last piece comma is npos, and npos + 1 wraps to 0, so without this break
        // remove_prefix would remove nothing and the loop would never end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The views point into the head given to check_handshake_answer and are valid only while it is. A
// repeated header overwrites the earlier one, so the last one wins.
struct AnswerHeaders {
    std::optional<std::string_view> upgrade, connection, accept;
    bool negotiates_more = false;  // a subprotocol or an extension that was not asked for
};

}  // namespace

Result<std::string> websocket_random_bytes(std::size_t count) {
    // The string is sized first so the random source writes straight into its buffer.
    std::string bytes(count, '\0');
    if (!fill_random_bytes(bytes.data(), count)) return handshake_failure();
    return bytes;
}

Result<std::string> new_websocket_key() {
    MIVAK_TRY(std::string bytes, websocket_random_bytes(kKeyBytes));
    std::string key = base64_encode(bytes);
    // Sixteen bytes never encode to nothing, so an empty result is taken as the encoder failing.
    if (key.empty()) return handshake_failure();
    return key;
}

Result<std::string> websocket_accept_key(std::string_view key) {
    // Each pointer is resolved once, on the first call. Because they are static constants, a
    // lookup that gives null makes this and every later call fail.
    static auto* const init = lazy_function<decltype(nettle_sha1_init)>(nettle_library(), "nettle_sha1_init");
    static auto* const update = lazy_function<decltype(nettle_sha1_update)>(nettle_library(), "nettle_sha1_update");
    static auto* const digest = lazy_function<decltype(nettle_sha1_digest)>(nettle_library(), "nettle_sha1_digest");
    if (init == nullptr || update == nullptr || digest == nullptr) return handshake_failure();
    sha1_ctx context;
    init(&context);
    // The key's text exactly as sent, then the GUID, with no separator between them.
    update(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    update(&context, kAcceptGuid.size(), reinterpret_cast<const std::uint8_t*>(kAcceptGuid.data()));
    std::uint8_t hash[SHA1_DIGEST_SIZE];
    digest(&context, sizeof hash, hash);
    // The raw digest of SHA1_DIGEST_SIZE bytes is Base64-encoded; the server must return exactly
    // this text.
    std::string accept = base64_encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
    if (accept.empty()) return handshake_failure();
    return accept;
}

std::string websocket_handshake_request(std::string_view key) {
    // The path is always "/" and the host always localhost; the key goes in verbatim, and the
    // final CRLF pair ends the head.
    std::string request =
        "GET / HTTP/1.1\r\n"
        "Host: localhost\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: ";
    request += key;
    request += "\r\n\r\n";
    return request;
}

Status check_handshake_answer(std::string_view head, std::string_view expected_accept) {
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 101" followed by the end of the line or a reason phrase.
    constexpr std::string_view kSwitching = "HTTP/1.1 101";
    // "HTTP/1.1 101 Switching Protocols" and a bare "HTTP/1.1 101" pass; "HTTP/1.1 1010" fails
    // because the character after the code is not a space.
    if (status_line.substr(0, kSwitching.size()) != kSwitching ||
        (status_line.size() > kSwitching.size() && status_line[kSwitching.size()] != ' '))
        return handshake_failure();

    AnswerHeaders headers;
    // A head made of only a status line leaves no headers, so the Upgrade check below fails.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        // A last line without a trailing CRLF is still parsed.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        // A line with no colon, an empty line included, or one with an empty name rejects the
        // answer.
        if (colon == 0 || colon == std::string_view::npos) return handshake_failure();
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return handshake_failure();
        std::string_view value = trim_spaces(line.substr(colon + 1));
        // Headers not named here are ignored.
        if (equals_ignoring_case(name, "upgrade")) headers.upgrade = value;
        else if (equals_ignoring_case(name, "connection")) headers.connection = value;
        else if (equals_ignoring_case(name, "sec-websocket-accept")) headers.accept = value;
        else if (equals_ignoring_case(name, "sec-websocket-protocol") ||
                 equals_ignoring_case(name, "sec-websocket-extensions"))
            headers.negotiates_more = true;
    }
    if (!headers.upgrade || !equals_ignoring_case(*headers.upgrade, "websocket")) return handshake_failure();
    if (!headers.connection || !has_token(*headers.connection, "upgrade")) return handshake_failure();
    // Unlike the other values, the accept value is compared byte for byte, case included.
    if (!headers.accept || *headers.accept != expected_accept) return handshake_failure();
    // The mere presence of a subprotocol or extension header fails the handshake, even with an
    // empty value.
    if (headers.negotiates_more) return handshake_failure();
    return {};
}

}  // namespace mivak
