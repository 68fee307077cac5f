/*
 * Unit tests for the per-harness adapter table and for how each adapter validates and
 * canonicalises a native address. The fixture creates a fresh canonical temporary directory
 * holding a workspace and a symlink to it, so tests can check that workspaces resolve through
 * links to real paths. validate_address takes a session, a workspace, an optional socket and an
 * optional URL, and returns either a NativeAddress or a coded error, which code() flattens. Later
 * tests point the Codex environment variables away from any real Codex home to drive the CLI route
 * and notification withdrawal.
 */
#include "adapters/harness_adapter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../opencode/fake_http_server.hpp"
#include "adapters/opencode/opencode_adapter.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;

class HarnessAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mivak-adapter-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, which is why the string's own buffer is
        // passed and then read back.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // canonical resolves any symlink in the temporary path, so expected paths match the
        // resolved paths that validation returns.
        dir_ = fs::canonical(pattern);
        fs::create_directory(dir_ / "ws");
        fs::create_directory_symlink(dir_ / "ws", dir_ / "ws-link");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A result becomes "ok" or its error code, so each check is a single string comparison.
    std::string code(const Result<NativeAddress>& result) {
        return result.ok() ? "ok" : std::string(error_code(result.error()));
    }

    fs::path dir_;
};

// The id is braced and its last hex digit is uppercase. Validation returns it as
// kCanonicalSession, without braces and in lowercase.
const char* kSession = "{11111111-1111-4111-8111-11111111111A}";
const char* kCanonicalSession = "11111111-1111-4111-8111-11111111111a";

// This test fixes the table order as codex, claude, opencode.
TEST_F(HarnessAdapterTest, TableOrder) {
    const auto& table = harness_adapters();
    EXPECT_EQ(table[0]->harness(), "codex");
    EXPECT_EQ(table[1]->harness(), "claude");
    EXPECT_EQ(table[2]->harness(), "opencode");
    EXPECT_EQ(harness_text(HarnessKind::opencode), "opencode");
}

TEST_F(HarnessAdapterTest, ClaudeAddress) {
    const auto& claude = harness_adapter(HarnessKind::claude);
    const std::string ws = (dir_ / "ws-link").string();
    // The workspace is given through ws-link and comes back as the resolved ws path, and the
    // session id comes back in canonical form.
    auto ok = claude.validate_address(kSession, ws, std::nullopt, std::nullopt);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (NativeAddress{kCanonicalSession, (dir_ / "ws").string(), std::nullopt, std::nullopt}));
    // "nope" fails as invalid_uuid even though a URL is also present, so the session id is checked
    // before the URL.
    EXPECT_EQ(code(claude.validate_address("nope", ws, std::nullopt, std::string("http://x"))), "invalid_uuid");
    EXPECT_EQ(code(claude.validate_address(kSession, ws, std::nullopt, std::string("http://x"))),
              "url_is_only_for_opencode");
    EXPECT_EQ(code(claude.validate_address(kSession, "", std::nullopt, std::nullopt)), "file_not_found");
    // Claude refuses any stored socket; per the error code, its socket is discovered from the live
    // identity instead.
    EXPECT_EQ(code(claude.validate_address(kSession, ws, std::string("/s"), std::nullopt)),
              "claude_socket_is_discovered_from_live_identity");
}

TEST_F(HarnessAdapterTest, CodexAddressStoresAnAbsoluteSocket) {
    const auto& codex = harness_adapter(HarnessKind::codex);
    fs::path old = fs::current_path();
    // The working directory is switched so that relative paths resolve against dir_. It is
    // restored before any ASSERT can return early and leave it changed.
    fs::current_path(dir_);
    // "sock/../app.sock" becomes dir_/app.sock even though no sock directory exists.
    auto ok = codex.validate_address(kSession, "ws", std::string("sock/../app.sock"), std::nullopt);
    fs::current_path(old);
    ASSERT_TRUE(ok.ok()) << error_code(ok.error());
    EXPECT_EQ(ok->socket, (dir_ / "app.sock").string());
    EXPECT_EQ(ok->workspace, (dir_ / "ws").string());
    EXPECT_FALSE(ok->url.has_value());
    // An empty URL string still counts as a URL and is refused.
    EXPECT_EQ(code(codex.validate_address(kSession, (dir_ / "ws").string(), std::nullopt, std::string(""))),
              "url_is_only_for_opencode");
}

TEST_F(HarnessAdapterTest, OpenCodeAddress) {
    const auto& opencode = harness_adapter(HarnessKind::opencode);
    const std::string ws = (dir_ / "ws").string();
    auto ok = opencode.validate_address("ses_abc.1-X", ws, std::nullopt, std::nullopt);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->url, "http://127.0.0.1:4096");
    EXPECT_EQ(ok->session_id, "ses_abc.1-X");
    EXPECT_FALSE(ok->socket.has_value());
    // The refused ids are a bare "ses", an uppercase prefix, a slash, a space, and a 257-character
    // id (3 + 254). At 256 characters (3 + 253) an id is still valid.
    for (const std::string& bad : std::vector<std::string>{"ses", "Ses_1", "ses/1", "ses 1", std::string("ses") + std::string(254, 'a')})
        EXPECT_EQ(code(opencode.validate_address(bad, ws, std::nullopt, std::nullopt)), "invalid_opencode_session_id")
            << bad;
    EXPECT_TRUE(is_valid_opencode_session_id(std::string("ses") + std::string(253, 'a')));
    EXPECT_EQ(code(opencode.validate_address("ses_1", ws, std::string("/s"), std::nullopt)),
              "opencode_uses_a_server_url_not_a_socket");
    EXPECT_EQ(code(opencode.validate_address("ses_1", ws, std::nullopt, std::string("http://example.com"))),
              "opencode_url_must_be_loopback");
    EXPECT_EQ(code(opencode.validate_address("ses_1", (dir_ / "missing").string(), std::nullopt, std::nullopt)),
              "file_not_found");
}

TEST_F(HarnessAdapterTest, CodexEmptySocketIsStoredAsNoneAndChoosesTheCliRoute) {
    const auto& codex = harness_adapter(HarnessKind::codex);
    // An empty socket string is stored as no socket at all.
    auto empty = codex.validate_address(kSession, (dir_ / "ws").string(), std::string(""), std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->socket.has_value());

    // With no state database in the Codex home, the CLI route stops before anything is run.
    testing::ScopedEnv home("CODEX_HOME", dir_.string());
    testing::ScopedEnv state("CODEX_SQLITE_HOME", std::nullopt);
    Row row;
    // Both the absent socket and the empty socket take the CLI route. With no state database
    // present, delivery and presence both fail with client_database_unavailable, and withdrawal
    // reports no_confirmed_queue_receipt.
    for (const std::optional<std::string>& socket : {std::optional<std::string>(), std::optional<std::string>("")}) {
        NativeAddress address{kCanonicalSession, (dir_ / "ws").string(), socket, std::nullopt};
        // The skip callback never asks to skip, so the outcome can only come from the database
        // check.
        EXPECT_EQ(codex.deliver(address, row, "text", [] { return Result<std::optional<SkipReason>>(std::nullopt); }),
                  outcome_not_submitted("client_database_unavailable"));
        auto presence = codex.check_presence(address);
        ASSERT_FALSE(presence.ok());
        EXPECT_EQ(error_code(presence.error()), "client_database_unavailable");
        EXPECT_EQ(codex.withdraw_notification(address, row),
                  (Cleanup{CleanupStatus::skipped, "no_confirmed_queue_receipt", std::nullopt}));
    }
}

TEST_F(HarnessAdapterTest, OnlyCodexWithdrawsNotices) {
    NativeAddress address{kCanonicalSession, "/w", std::nullopt, std::nullopt};
    Row row;
    // Claude returns the fixed no-removal cleanup; for OpenCode only the detail text is compared.
    EXPECT_EQ(harness_adapter(HarnessKind::claude).withdraw_notification(address, row), no_notification_removal());
    EXPECT_EQ(harness_adapter(HarnessKind::opencode).withdraw_notification(address, row).detail,
              "client_has_no_notification_removal");
}

}  // namespace
}  // namespace mivak
