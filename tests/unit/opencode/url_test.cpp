/*
 * Tests parse_opencode_url, which checks a server URL and returns its normal form or an error
 * code, and resolve_opencode_url, which also splits it into scheme, host, port and path for
 * opencode_host_header. Refused input falls into two codes: invalid_opencode_url for text that is
 * malformed or carries parts not allowed, and opencode_url_must_be_loopback for a well-formed URL
 * whose host is not a loopback address. An absent URL means the default server.
 */
#include "adapters/opencode/url.hpp"

#include <gtest/gtest.h>

namespace mivak {
namespace {

// Gives "ok" on success and the error code otherwise, so one comparison covers both outcomes.
std::string code_of(const Result<std::string>& result) {
    return result ? "ok" : std::string(error_code(result.error()));
}

// The normal form lowercases the scheme but keeps the host's case and IPv6 spelling. It drops
// trailing slashes (even "//") and empty "?" or "#" markers. Leading spaces and control bytes are
// stripped, and tabs, newlines and CRs are removed anywhere. An empty port after ':' and percent
// escapes are kept as written.
TEST(OpenCodeUrlTest, NormalFormOfAcceptedAddresses) {
    struct Case { std::string input; std::string normal; };
    const Case cases[] = {
        {"HTTP://LOCALHOST:4096/", "http://LOCALHOST:4096"},
        {"http://[::1]:4096/base/", "http://[::1]:4096/base"},
        {"https://[::1]", "https://[::1]"},
        {"http://127.1.2.3:80", "http://127.1.2.3:80"},
        {"http://127.0.0.1:4096?", "http://127.0.0.1:4096"},
        {"http://127.0.0.1:4096/#", "http://127.0.0.1:4096"},
        {"http://127.0.0.1:4096/?#", "http://127.0.0.1:4096"},
        {"http://localhost:", "http://localhost:"},
        {"  \x01http://localhost:4096", "http://localhost:4096"},
        {"http://local\nhost:40\t96/a\r/", "http://localhost:4096/a"},
        {"http://localhost:4096//", "http://localhost:4096"},
        {"http://[0:0:0:0:0:0:0:1]:1", "http://[0:0:0:0:0:0:0:1]:1"},
        {"http://localhost:65535/p%20q", "http://localhost:65535/p%20q"},
    };
    for (const auto& c : cases) {
        auto result = parse_opencode_url(c.input);
        ASSERT_TRUE(result) << c.input << ": " << error_code(result.error());
        EXPECT_EQ(*result, c.normal) << c.input;
    }
}

// Userinfo, ports above 65535 or too long to fit, and a non-empty query or fragment are malformed,
// and so is a trailing space, though leading ones are stripped. The loopback test is strict:
// 127.1, a leading zero, an IPv4-mapped address, a name with a trailing dot and any other name
// than localhost are refused. The length 25 keeps the NUL byte and what follows it in the string.
// Unbracketed ::1 is malformed.
TEST(OpenCodeUrlTest, RefusedAddressesGiveTheirCodes) {
    struct Case { std::string input; const char* code; };
    const Case cases[] = {
        {"ftp://127.0.0.1:4096", "invalid_opencode_url"},
        {"127.0.0.1:4096", "invalid_opencode_url"},
        {"://127.0.0.1", "invalid_opencode_url"},
        {"http://user@127.0.0.1:4096", "invalid_opencode_url"},
        {"http://user:pw@localhost", "invalid_opencode_url"},
        {"http://127.0.0.1:65536", "invalid_opencode_url"},
        {"http://127.0.0.1:99999999999999999999", "invalid_opencode_url"},
        {"http://127.0.0.1:4096?x=1", "invalid_opencode_url"},
        {"http://127.0.0.1:4096/#top", "invalid_opencode_url"},
        {"http://127.0.0.1:4096 ", "invalid_opencode_url"},
        {"http://127.0.0.1:40a6", "invalid_opencode_url"},
        {"http://:4096", "invalid_opencode_url"},
        {"http://[::1", "invalid_opencode_url"},
        {"http://[]:80", "invalid_opencode_url"},
        {"http://[::1]x", "invalid_opencode_url"},
        {"http://localhost/\xff", "invalid_opencode_url"},
        {"http://10.0.0.1:4096", "opencode_url_must_be_loopback"},
        {"http://127.1:4096", "opencode_url_must_be_loopback"},
        {"http://127.0.0.01:4096", "opencode_url_must_be_loopback"},
        {"http://[::ffff:127.0.0.1]:4096", "opencode_url_must_be_loopback"},
        {"http://[::2]:4096", "opencode_url_must_be_loopback"},
        {"http://example.com", "opencode_url_must_be_loopback"},
        {"http://localhost.:4096", "opencode_url_must_be_loopback"},
        {std::string("http://127.0.0.1\0.evil:80", 25), "opencode_url_must_be_loopback"},
        {"http://::1", "invalid_opencode_url"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(parse_opencode_url(c.input)), c.code) << c.input;
}

TEST(OpenCodeUrlTest, NothingMeansTheDefaultServer) {
    auto normal = parse_opencode_url(std::nullopt);
    ASSERT_TRUE(normal);
    EXPECT_EQ(*normal, "http://127.0.0.1:4096");

    auto server = resolve_opencode_url(std::nullopt);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->url, "http://127.0.0.1:4096");
    EXPECT_EQ(server->host, "127.0.0.1");
    EXPECT_EQ(server->port, 4096);
    EXPECT_EQ(server->path, "");
    EXPECT_FALSE(server->https);
    EXPECT_EQ(opencode_host_header(*server), "127.0.0.1:4096");
}

// `host` is lowercased while `url` keeps its case. An IPv6 host is bare in `host` but bracketed in
// the Host header. The header always carries a port, filling in 80 or 443 when the URL has none or
// an empty one. The path loses its trailing slash.
TEST(OpenCodeUrlTest, ResolvedPartsAndHostHeader) {
    struct Case {
        std::string input, url, host, path, host_header;
        std::uint16_t port;
        bool https;
    };
    const Case cases[] = {
        {"HTTP://LOCALHOST:4096/", "http://LOCALHOST:4096", "localhost", "", "localhost:4096", 4096, false},
        {"https://[::1]", "https://[::1]", "::1", "", "[::1]:443", 443, true},
        {"http://[::1]:4096/base/", "http://[::1]:4096/base", "::1", "/base", "[::1]:4096", 4096, false},
        {"http://localhost:", "http://localhost:", "localhost", "", "localhost:80", 80, false},
        {"HTTPS://127.0.0.2:8443/a/b", "https://127.0.0.2:8443/a/b", "127.0.0.2", "/a/b", "127.0.0.2:8443", 8443, true},
    };
    for (const auto& c : cases) {
        auto server = resolve_opencode_url(c.input);
        ASSERT_TRUE(server) << c.input;
        EXPECT_EQ(server->url, c.url) << c.input;
        EXPECT_EQ(server->host, c.host) << c.input;
        EXPECT_EQ(server->path, c.path) << c.input;
        EXPECT_EQ(server->port, c.port) << c.input;
        EXPECT_EQ(server->https, c.https) << c.input;
        EXPECT_EQ(opencode_host_header(*server), c.host_header) << c.input;
    }
}

// resolve_opencode_url passes the parse error codes through unchanged.
TEST(OpenCodeUrlTest, ResolveReportsTheParseCodes) {
    auto refused = resolve_opencode_url(std::string("http://10.0.0.1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "opencode_url_must_be_loopback");
    auto invalid = resolve_opencode_url(std::string("http://127.0.0.1:4096?x=1"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(error_code(invalid.error()), "invalid_opencode_url");
}

}  // namespace
}  // namespace mivak
