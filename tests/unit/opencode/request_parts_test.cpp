/*
 * Unit tests for the parts an OpenCode request is built from: percent encoding, the choice of
 * loopback connect targets, the Basic authorization header taken from the environment, the mapping
 * of transport failures to error codes, a body that an interrupt can stop, and the trust roots
 * gathered from PEM text and the SSL_CERT_FILE and SSL_CERT_DIR variables. Most tests are tables
 * whose rows run one after another and name their input on failure. Tests that change the
 * environment or interrupt_flag hold a ScopedEnv or InterruptReset, so each leaves the process as
 * it found it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "adapters/opencode/credentials.hpp"
#include "adapters/opencode/interruptible_body.hpp"
#include "adapters/opencode/percent_encode.hpp"
#include "adapters/opencode/targets.hpp"
#include "adapters/opencode/transport_error.hpp"
#include "adapters/opencode/trust_roots.hpp"
#include "fake_http_server.hpp"
#include "interrupt_flag.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;
using testing::InterruptReset;
using testing::ScopedEnv;

// Reads the whole file as text; a file that cannot be opened gives an empty string, because the
// stream iterator is at its end at once.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The second argument decides whether a space becomes '+' (true) or "%20" (false). In both modes
// only letters, digits and -._~ pass through. Every other byte becomes %XX in upper-case hex,
// including each byte of a multibyte UTF-8 character and '+' itself (%2B), so a literal plus can
// never be read back as a space.
TEST(PercentEncodeTest, EncodesEveryByteButTheUnreservedOnes) {
    EXPECT_EQ(percent_encode("a b/\xC3\xBC", true), "a+b%2F%C3%BC");
    EXPECT_EQ(percent_encode("a b/\xC3\xBC", false), "a%20b%2F%C3%BC");
    EXPECT_EQ(percent_encode("AZaz09-._~", false), "AZaz09-._~");
    EXPECT_EQ(percent_encode("?&=+#%\n", true), "%3F%26%3D%2B%23%25%0A");
    EXPECT_EQ(percent_encode("", true), "");
}

TEST(RequestTargetsTest, OnlyLoopbackAddressesAreEverUsed) {
    struct Case {
        std::string url;
        std::vector<std::string> addresses;
        std::vector<std::pair<std::string, std::string>> targets;  // authority, pinned ("" for none)
    };
    const Case cases[] = {
        {"http://localhost:4096", {"::1", "10.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"},
         {{"[::1]:4096", ""}, {"127.0.0.1:4096", ""}}},
        {"http://localhost:4096", {"192.168.1.2"}, {}},
        {"http://localhost:4096", {}, {}},
        {"https://localhost:4443", {"::1", "127.0.0.1"}, {{"localhost:4443", "localhost:4443:[::1],127.0.0.1"}}},
        {"https://LOCALHOST", {"127.0.0.1"}, {{"localhost:443", "localhost:443:127.0.0.1"}}},
        {"https://localhost:4443", {"127.0.0.1", "10.0.0.1"}, {}},
        {"https://localhost:4443", {}, {}},
        {"https://[::1]:4443", {"::1"}, {{"[::1]:4443", ""}}},
        {"https://127.0.0.1:4443", {"127.0.0.1"}, {{"127.0.0.1:4443", ""}}},
    };
    for (const auto& c : cases) {
        auto server = resolve_opencode_url(c.url);
        ASSERT_TRUE(server) << c.url;
        std::vector<std::pair<std::string, std::string>> got;
        // pinned_addresses is optional; value_or("") turns "no pin" into the "" that the table
        // uses.
        for (const auto& target : request_targets(*server, c.addresses))
            got.emplace_back(target.authority, target.pinned_addresses.value_or(""));
        EXPECT_EQ(got, c.targets) << c.url << " " << c.addresses.size();
    }
}

// Uses the system resolver for real, so it passes only when this host resolves localhost to at
// least one address and every address is loopback.
TEST(RequestTargetsTest, TheResolverKeepsLoopbackNamesLocal) {
    auto server = resolve_opencode_url(std::string("http://localhost:4096"));
    ASSERT_TRUE(server);
    auto addresses = resolve_server_addresses(*server);
    ASSERT_TRUE(addresses);
    ASSERT_FALSE(addresses->empty());
    for (const auto& address : *addresses) EXPECT_TRUE(is_loopback_ip(address)) << address;
}

// Each row sets or unsets both variables just before the call, so the result only matches if
// opencode_authorization reads the environment at call time. An empty or unset password gives no
// header even with a user. An empty or unset user falls back to the default user seen in the
// comments. A colon in the password is kept. Bytes that are not valid UTF-8 in either variable
// give invalid_opencode_credentials.
TEST(OpenCodeAuthorizationTest, ReadsTheEnvironmentOnEveryCall) {
    struct Case {
        std::optional<std::string> user, password;
        std::string expected;  // "none", a header value, or an error code
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "none"},
        {std::string("alice"), std::string(""), "none"},
        {std::nullopt, std::string("pw"), "Basic b3BlbmNvZGU6cHc="},          // opencode:pw
        {std::string(""), std::string("pw"), "Basic b3BlbmNvZGU6cHc="},
        {std::string("alice"), std::string("p:w"), "Basic YWxpY2U6cDp3"},     // alice:p:w
        {std::nullopt, std::string("\xC3\xA9"), "Basic b3BlbmNvZGU6w6k="},    // opencode:é
        {std::nullopt, std::string("p\xC3"), "invalid_opencode_credentials"},
        {std::string("\xFF"), std::string("pw"), "invalid_opencode_credentials"},
    };
    for (const auto& c : cases) {
        ScopedEnv user("OPENCODE_SERVER_USERNAME", c.user);
        ScopedEnv password("OPENCODE_SERVER_PASSWORD", c.password);
        auto header = opencode_authorization();
        // Folds the three outcomes into one string: the error code, "none" when there is no
        // header, or the header value.
        std::string got = !header ? std::string(error_code(header.error())) : header->value_or("none");
        EXPECT_EQ(got, c.expected) << c.user.value_or("-") << " / " << c.password.value_or("-");
    }
}

// errno values, IoKind and Kind all map onto a few codes. Refused and unroutable connections count
// as unreachable, resets and EOF as connection_closed, and EAGAIN counts as timed_out like
// ETIMEDOUT. An expired connect phase is unreachable, while a later expired phase is timed_out.
TEST(TransportErrorTest, CodesByKindOfFailure) {
    InterruptReset reset;
    using Kind = TransportError::Kind;
    using IoKind = TransportError::IoKind;
    struct Case { TransportError error; const char* code; };
    const Case cases[] = {
        {TransportError::io(ENOENT), "file_not_found"},
        {TransportError::io(EACCES), "permission_denied"},
        {TransportError::io(EPERM), "permission_denied"},
        {TransportError::io(ECONNREFUSED), "unreachable"},
        {TransportError::io(EHOSTUNREACH), "unreachable"},
        {TransportError::io(ENETUNREACH), "unreachable"},
        {TransportError::io(EADDRNOTAVAIL), "unreachable"},
        {TransportError::io(ECONNRESET), "connection_closed"},
        {TransportError::io(ECONNABORTED), "connection_closed"},
        {TransportError::io(EPIPE), "connection_closed"},
        {TransportError::io(IoKind::UnexpectedEof), "connection_closed"},
        {TransportError::io(EAGAIN), "timed_out"},
        {TransportError::io(ETIMEDOUT), "timed_out"},
        {TransportError::io(IoKind::InvalidData), "tls_failed"},
        {TransportError::io(EIO), "os_error"},
        {TransportError::io(IoKind::Other), "os_error"},
        {TransportError::of(Kind::ConnectPhaseExpired), "unreachable"},
        {TransportError::of(Kind::LaterPhaseExpired), "timed_out"},
        {TransportError::of(Kind::HostNotFound), "unreachable"},
        {TransportError::of(Kind::ConnectFailed), "unreachable"},
        {TransportError::of(Kind::Tls), "tls_failed"},
        {TransportError::of(Kind::Malformed), "invalid_response"},
    };
    for (const auto& c : cases) EXPECT_EQ(transport_error_code(c.error), c.code) << c.code;

    // With the flag set, I/O failures report "interrupted" whatever their errno or kind, but a TLS
    // failure keeps tls_failed. InterruptReset clears the flag when the test ends.
    interrupt_flag().store(true);
    EXPECT_EQ(transport_error_code(TransportError::io(ECONNRESET)), "interrupted");
    EXPECT_EQ(transport_error_code(TransportError::io(IoKind::Other)), "interrupted");
    EXPECT_EQ(transport_error_code(TransportError::of(Kind::Tls)), "tls_failed");
}

TEST(TransportErrorTest, TlsFailureBeforeTheBodyIsUnreachable) {
    // The first argument says whether the body had started. A TLS failure before the body is
    // reported as opencode_unreachable, after it as opencode_tls_failed, and the flag is echoed
    // back in body_started.
    auto before = opencode_error_code(false, TransportError::of(TransportError::Kind::Tls));
    EXPECT_EQ(error_code(before.error), "opencode_unreachable");
    EXPECT_FALSE(before.body_started);
    auto after = opencode_error_code(true, TransportError::of(TransportError::Kind::Tls));
    EXPECT_EQ(error_code(after.error), "opencode_tls_failed");
    EXPECT_TRUE(after.body_started);
    EXPECT_EQ(error_code(opencode_error_code(true, TransportError::io(EPIPE)).error), "opencode_connection_closed");
}

// The first successful read sets `started`. After 3 of the 5 bytes have been read, setting the
// interrupt no longer stops the body, and the rest ("lo", 5 - 3 = 2 bytes) is still returned.
TEST(InterruptibleBodyTest, AnInterruptStopsOnlyABodyThatHasNotStarted) {
    InterruptReset reset;
    bool started = false;
    InterruptibleBody body("hello", started);
    char buffer[3];
    ASSERT_EQ(*body.read(buffer, sizeof buffer), 3u);
    EXPECT_TRUE(started);
    interrupt_flag().store(true);
    EXPECT_EQ(*interruptible_read_to_end(body), "lo");

    // The flag set above is still set here, so the first read of a fresh body fails with
    // "interrupted" and leaves its started flag false.
    bool other_started = false;
    InterruptibleBody stopped("hello", other_started);
    auto read = stopped.read(buffer, sizeof buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_code(read.error()), "interrupted");
    EXPECT_FALSE(other_started);
}

TEST(TrustRootsTest, TakesOnlyCertificateSectionsThatDecode) {
    const auto& certs = testing::test_certificates();
    std::string ca = slurp(certs.ca);
    std::string other = slurp(certs.other_ca);
    std::string crlf_other;
    for (char c : other) crlf_other += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The text mixes junk, a private key, the authority, a certificate section that is not base64,
    // one that decodes but is not taken, a CRL section, and the other authority with CRLF line
    // ends.
    std::string text = "junk before\n" + slurp(certs.key) + ca +
                       "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n"
                       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n" +
                       "-----BEGIN X509 CRL-----\naGVsbG8=\n-----END X509 CRL-----\n" + crlf_other;
    auto found = pem_certificates(text);
    // Only the two real certificates are found, in text order. Each equals what its file alone
    // gives, so CRLF and LF input yield the same entry.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(pem_certificates(ca), std::vector<std::string>{found[0]});
    EXPECT_EQ(pem_certificates(other), std::vector<std::string>{found[1]});
    EXPECT_TRUE(pem_certificates("").empty());
}

TEST(TrustRootsTest, FileListFollowsTheEnvironment) {
    fs::path dir = testing::make_temp_dir();
    fs::path listed = dir / "listed";
    fs::create_directory(listed);
    std::ofstream(listed / "b.pem") << "b";
    std::ofstream(listed / "a.pem") << "a";
    fs::create_directory(listed / "sub.pem");
    fs::create_symlink(listed / "a.pem", listed / "c-link.pem");
    fs::create_symlink(dir / "missing", listed / "dangling.pem");

    {
        ScopedEnv file("SSL_CERT_FILE", (dir / "absent.pem").string());
        ScopedEnv cert_dir("SSL_CERT_DIR", listed.string());
        // SSL_CERT_FILE comes first even though that file does not exist. It is followed by the
        // .pem entries of SSL_CERT_DIR sorted by name (a before b, though b was written first),
        // with a symlink to a file kept. The directory named sub.pem and the dangling link are
        // left out.
        std::vector<fs::path> expected = {dir / "absent.pem", listed / "a.pem", listed / "b.pem",
                                          listed / "c-link.pem"};
        EXPECT_EQ(trust_root_files(), expected);
    }
    {
        ScopedEnv file("SSL_CERT_FILE", std::string(""));
        ScopedEnv cert_dir("SSL_CERT_DIR", (dir / "no-such-dir").string());
        // With an empty SSL_CERT_FILE and a missing directory, the result depends on the host: at
        // most one file, and a regular one when present.
        auto files = trust_root_files();
        ASSERT_LE(files.size(), 1u);
        if (!files.empty()) { EXPECT_TRUE(fs::is_regular_file(files[0])); }
    }
    {
        ScopedEnv file("SSL_CERT_FILE", testing::test_certificates().ca.string());
        ScopedEnv cert_dir("SSL_CERT_DIR", listed.string());
        // The listed .pem files hold no certificate sections, so the bundle's certificates are
        // exactly the test authority's.
        std::string bundle = trust_roots_pem();
        EXPECT_EQ(pem_certificates(bundle), pem_certificates(slurp(testing::test_certificates().ca)));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mivak
