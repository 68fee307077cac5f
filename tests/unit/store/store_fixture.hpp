// A temporary directory with helpers to make and inspect mailbox files in tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "interrupt_flag.hpp"
#include "store/mailbox.hpp"

namespace mivak::testing {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mivak-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern);
    }
    void TearDown() override {
        interrupt_flag().store(false);
        set_busy_mode(BusyMode::patient);
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path db_path() const { return dir_ / "mail.sqlite3"; }

    // Runs SQL directly on a file with plain SQLite, outside the store. Like any other writer of the
    // mailbox it waits for a lock another connection holds rather than failing at once.
    static void raw_exec(const std::filesystem::path& path, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        char* message = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    // The first column of the first row as text ("" for NULL or no row).
    static std::string raw_query(const std::filesystem::path& path, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return out;
    }

    static std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    Store open_new_mailbox() {
        auto store = open_mailbox(db_path(), true);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : error_code(store.error()));
        return store.ok() ? *store : Store{};
    }

private:
    std::filesystem::path dir_;
};

}  // namespace mivak::testing

#include "store/peers.hpp"

namespace mivak::testing {

// A mailbox with helpers for registering peers.
class MailboxTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        store_ = open_new_mailbox();
    }

    const Store& store() const { return store_; }

    static Peer pull_peer(const std::string& name, const std::string& harness = "ci") {
        Peer peer;
        peer.name = name;
        peer.harness = harness;
        peer.delivery = Delivery::pull;
        return peer;
    }

    Peer add_pull(const std::string& name) {
        auto peer = add_peer(store_, pull_peer(name));
        EXPECT_TRUE(peer.ok());
        return peer.ok() ? *peer : Peer{};
    }

    // A native Claude Code peer with the given session id and the test directory as workspace.
    Peer add_native(const std::string& name, const std::string& session_id) {
        auto made = new_peer(name, HarnessKind::claude, session_id, dir().string(), std::nullopt, std::nullopt);
        EXPECT_TRUE(made.ok());
        auto peer = add_peer(store_, *made);
        EXPECT_TRUE(peer.ok()) << (peer.ok() ? "" : error_code(peer.error()));
        return peer.ok() ? *peer : Peer{};
    }

    std::string code_of(const CodedError& error) { return std::string(error_code(error)); }

private:
    Store store_;
};

}  // namespace mivak::testing
