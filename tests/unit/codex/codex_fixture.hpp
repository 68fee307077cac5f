// A temporary Codex home for tests: CODEX_HOME and the state directory point into a private
// directory, with a state database whose `threads` rows each test writes.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "../opencode/fake_http_server.hpp"
#include "../os/temp_dir.hpp"
#include "adapters/harness_adapter.hpp"

namespace mivak {

inline void PrintTo(const NotificationOutcome& outcome, std::ostream* out) {
    *out << submission_text(outcome.submission) << " " << outcome.detail;
}

}  // namespace mivak

namespace mivak::testing {

inline constexpr const char* kThreadId = "0f6c5e2a-8d1b-4c3e-9a7f-1b2c3d4e5f60";

class CodexHome {
public:
    CodexHome()
        : home_(dir_.file("codex")),
          codex_home_env_("CODEX_HOME", home_),
          sqlite_home_env_("CODEX_SQLITE_HOME", std::nullopt) {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(workspace());
    }

    std::string home() const { return home_; }
    std::string workspace() const { return dir_.file("ws"); }
    std::string db_path() const { return home_ + "/state_5.sqlite"; }
    NativeAddress address(const std::string& id = kThreadId) const { return NativeAddress{id, workspace(), {}, {}}; }

    void write_config(const std::string& text) const { std::ofstream(home_ + "/config.toml") << text; }

    // Creates the state database (once) and runs `sql` on it; "%ws" stands for the workspace.
    void state(std::string sql) const {
        for (std::size_t at; (at = sql.find("%ws")) != std::string::npos;) sql.replace(at, 3, workspace());
        sqlite3* db = nullptr;
        sqlite3_open(db_path().c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, cwd TEXT, archived INTEGER, source TEXT);",
                     nullptr, nullptr, nullptr);
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            sqlite3_close(db);
            throw std::runtime_error(message);
        }
        sqlite3_close(db);
    }

    // One unarchived command-line thread of the workspace.
    void cli_thread(const std::string& id = kThreadId) const {
        state("INSERT INTO threads VALUES ('" + id + "', '%ws', 0, 'cli');");
    }

private:
    test::TempDir dir_;
    std::string home_;
    ScopedEnv codex_home_env_;
    ScopedEnv sqlite_home_env_;
};

}  // namespace mivak::testing
