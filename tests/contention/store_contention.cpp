// Several real processes working on one mailbox at once: nothing may be lost, saved twice or
// fail because the database was busy, and a killed upgrade leaves the old or the new schema.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/acknowledgement.hpp"
#include "store/listings.hpp"
#include "store/mailbox.hpp"
#include "store/messages.hpp"
#include "store/peers.hpp"
#include "store/waits.hpp"

namespace fs = std::filesystem;
using namespace mivak;

namespace {

constexpr int kWorkers = 8;
constexpr int kMessagesPerWorker = 40;
constexpr int kSharedIds = 10;

int failures = 0;

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    }
}

std::string query_text(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

void exec_sql(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        check(false, std::string("setup SQL: ") + (message ? message : ""));
    sqlite3_free(message);
    sqlite3_close(db);
}

std::string uuid_for(int worker, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", worker, n);
    return text;
}

std::string fail_text(const CodedError& error) { return std::string(error_code(error)); }

// Forks `count` processes that start together once all exist; each runs `work(index)` and
// reports through its exit status (0 success). Returns the exit statuses.
std::vector<int> run_together(int count, const std::function<int(int)>& work) {
    int start_pipe[2];
    if (::pipe(start_pipe) != 0) std::abort();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start_pipe[1]);
            char byte;
            while (::read(start_pipe[0], &byte, 1) > 0) {
            }
            std::fflush(stderr);
            ::_exit(work(i));
        }
        children.push_back(pid);
    }
    ::close(start_pipe[0]);
    ::close(start_pipe[1]);
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return statuses;
}

void expect_all_succeeded(const std::vector<int>& statuses, const std::string& phase) {
    for (std::size_t i = 0; i < statuses.size(); ++i)
        check(statuses[i] == 0, phase + ": worker " + std::to_string(i) + " exited " + std::to_string(statuses[i]));
}

// Every process opens the same new empty file and registers the same peers.
void concurrent_creation(const fs::path& db) {
    exec_sql(db, "");  // an empty file
    auto statuses = run_together(kWorkers, [&](int index) {
        auto store = open_mailbox(db, false);
        if (!store.ok()) {
            std::fprintf(stderr, "open: %s\n", fail_text(store.error()).c_str());
            return 1;
        }
        for (int w = 0; w < kWorkers; ++w) {
            Peer peer{"w" + std::to_string((w + index) % kWorkers), "ci", {}, {}, {}, {}, {}, Delivery::pull};
            auto added = add_peer(*store, peer);
            if (!added.ok()) {
                std::fprintf(stderr, "add_peer: %s\n", fail_text(added.error()).c_str());
                return 1;
            }
        }
        return 0;
    });
    expect_all_succeeded(statuses, "creation");
    check(query_text(db, "PRAGMA user_version") == "3", "schema version 3 after concurrent creation");
    check(query_text(db, "SELECT count(*) FROM peers") == std::to_string(kWorkers), "one row per peer");
}

// Each process sends its own messages (each twice) and the shared IDs, answers what it got and
// acknowledges answers, while listing and waiting.
void concurrent_messages(const fs::path& db) {
    auto statuses = run_together(kWorkers, [&](int index) {
        auto store = open_mailbox(db, false);
        if (!store.ok()) return 1;
        const std::string me = "w" + std::to_string(index);
        const std::string next = "w" + std::to_string((index + 1) % kWorkers);
        int created_shared = 0;
        for (int n = 0; n < kMessagesPerWorker; ++n) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto saved = insert_message(*store, me, next, "message " + std::to_string(n), uuid_for(index + 1, n),
                                            std::nullopt);
                if (!saved.ok()) {
                    std::fprintf(stderr, "%s insert: %s\n", me.c_str(), fail_text(saved.error()).c_str());
                    return 1;
                }
                if (saved->created != (attempt == 0)) return 2;
            }
            if (n < kSharedIds) {
                auto shared = insert_message(*store, "w0", "w1", "shared " + std::to_string(n), uuid_for(0, n),
                                             std::nullopt);
                if (!shared.ok()) {
                    std::fprintf(stderr, "%s shared: %s\n", me.c_str(), fail_text(shared.error()).c_str());
                    return 1;
                }
                created_shared += shared->created;
            }
        }
        // Answer every request addressed to me while the others still list and write.
        auto inbox = list_messages(*store, me, kInboxSelection, PageRequest{false, 500, std::nullopt});
        if (!inbox.ok()) return 3;
        const std::string previous = "w" + std::to_string((index + kWorkers - 1) % kWorkers);
        for (int n = 0; n < kMessagesPerWorker; ++n) {
            const std::string request = uuid_for(index == 0 ? kWorkers : index, n);
            auto answer = insert_message(*store, me, previous, "answer", std::nullopt, request);
            // The previous worker may still be sending; poll for its request as a reader would.
            for (int tries = 0; !answer.ok() && fail_text(answer.error()) == "unknown_request" && tries < 3000; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                answer = insert_message(*store, me, previous, "answer", std::nullopt, request);
            }
            if (!answer.ok()) {
                std::fprintf(stderr, "%s answer: %s\n", me.c_str(), fail_text(answer.error()).c_str());
                return 1;
            }
        }
        for (int n = 0; n < kMessagesPerWorker; n += 8) {
            auto waited = wait_for_answer(*store, uuid_for(index + 1, n), me, 45);
            if (!waited.ok()) {
                std::fprintf(stderr, "%s wait: %s\n", me.c_str(), fail_text(waited.error()).c_str());
                return 1;
            }
            if (!waited->reply) {
                std::fprintf(stderr, "%s wait: no answer within 45 seconds\n", me.c_str());
                return 1;
            }
            auto acked = acknowledge_message(*store, waited->reply->id, me,
                                             [](const Peer&, const Message&) { return Cleanup{}; });
            if (!acked.ok()) return 1;
        }
        std::FILE* report = std::fopen((db.string() + ".created-" + me).c_str(), "w");
        if (!report) return 4;
        std::fprintf(report, "%d", created_shared);
        std::fclose(report);
        return 0;
    });
    expect_all_succeeded(statuses, "messages");
    const int requests = kWorkers * kMessagesPerWorker + kSharedIds;
    check(query_text(db, "SELECT count(*) FROM messages WHERE in_reply_to IS NULL") == std::to_string(requests),
          "every request saved exactly once");
    check(query_text(db, "SELECT count(*) FROM messages WHERE in_reply_to IS NOT NULL") ==
              std::to_string(kWorkers * kMessagesPerWorker),
          "every answer saved exactly once");
    check(query_text(db, "SELECT count(DISTINCT id) FROM messages WHERE id LIKE '00000000-%'") ==
              std::to_string(kSharedIds),
          "shared ids saved once");
    check(query_text(db, "SELECT count(*) FROM messages WHERE in_reply_to IS NOT NULL AND ack_at IS NOT NULL") ==
              std::to_string(kWorkers * ((kMessagesPerWorker + 7) / 8)),
          "acknowledgements recorded");
    int created_shared = 0;
    for (int w = 0; w < kWorkers; ++w) {
        std::FILE* report = std::fopen((db.string() + ".created-w" + std::to_string(w)).c_str(), "r");
        int count = 0;
        if (report && std::fscanf(report, "%d", &count) == 1) created_shared += count;
        if (report) std::fclose(report);
    }
    check(created_shared == kSharedIds, "each shared id reported created by exactly one process");
}

// A version-2 mailbox of `messages` messages from a to b, beside `other_peers` more peers.
void make_version_2_file(const fs::path& db, int messages, int other_peers = 0) {
    std::string sql =
        "CREATE TABLE peers (name TEXT PRIMARY KEY, harness TEXT NOT NULL, session_id TEXT, workspace TEXT,"
        " socket TEXT, UNIQUE(harness, session_id));"
        "CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL,"
        " sender TEXT NOT NULL REFERENCES peers(name), recipient TEXT NOT NULL REFERENCES peers(name),"
        " in_reply_to TEXT UNIQUE REFERENCES messages(id), body TEXT NOT NULL, created_at REAL NOT NULL,"
        " ack_at REAL, submission TEXT NOT NULL, notification_started_at REAL, notification_finished_at REAL,"
        " notification_detail TEXT);"
        "INSERT INTO peers VALUES ('a', 'codex', 's1', '/w', NULL), ('b', 'codex', 's2', '/w', NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(other_peers) +
        ") INSERT INTO peers SELECT 'p' || i, 'codex', 'session ' || i, '/w', NULL FROM n WHERE i <= " +
        std::to_string(other_peers) +
        ";"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(messages) +
        ") INSERT INTO messages (id, sender, recipient, body, created_at, submission)"
        " SELECT 'm' || i, 'a', 'b', printf('%.500c', 'x'), i, 'not_submitted' FROM n;"
        "PRAGMA user_version=2;";
    exec_sql(db, sql);
}

// Several processes open a version-2 file at once: one upgrades, with one backup.
void concurrent_migration(const fs::path& db) {
    make_version_2_file(db, 200);
    auto statuses = run_together(kWorkers, [&](int) { return open_mailbox(db, false).ok() ? 0 : 1; });
    expect_all_succeeded(statuses, "migration");
    check(query_text(db, "PRAGMA user_version") == "3", "upgraded to version 3");
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(db.string() + ".backups")) copies += entry.is_regular_file();
    check(copies == 1, "exactly one backup copy");
}

// Seconds of CPU time that the process has used, or a negative value once it cannot be read.
// Unlike the clock, this does not stretch with the machine's load.
double cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
    return used.tv_sec + used.tv_nsec / 1e9;
}

constexpr auto kPoll = std::chrono::microseconds(200);

pid_t start_upgrade(const fs::path& db) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(open_mailbox(db, false).ok() ? 0 : 1);
    return pid;
}

// Follows an undisturbed upgrade to its end: the CPU time it used while its rollback journal
// existed, that is while its transaction held changes.
double transaction_cpu_time(const fs::path& db) {
    const fs::path journal = db.string() + "-journal";
    const pid_t pid = start_upgrade(db);
    double began = -1, ended = -1;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const double used = cpu_seconds(pid);
        if (used >= 0 && fs::exists(journal)) {
            if (began < 0) began = used;
            ended = used;
        }
        std::this_thread::sleep_for(kPoll);
    }
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "timed upgrade");
    check(began >= 0, "the timed upgrade's journal was seen");
    return ended - began;
}

// Starts an upgrade and kills it once it has used `delay` seconds of CPU time after its journal
// appeared; returns whether the kill ended it.
bool kill_inside_transaction(const fs::path& db, double delay) {
    const fs::path journal = db.string() + "-journal";
    const pid_t pid = start_upgrade(db);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double began = -1;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const double used = cpu_seconds(pid);
        if (began < 0 && used >= 0 && fs::exists(journal)) began = used;
        if ((began >= 0 && used - began >= delay) || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

// Kills upgrading processes at moments spread over the early part of their transaction: the file
// keeps the old schema (or, should a kill come late, the whole new one) and every message.
void killed_migration(const fs::path& dir) {
    constexpr int kMessages = 5000;
    constexpr int kPeers = 3000;  // rebuilding them gives the transaction some length
    constexpr int kRounds = 12;
    constexpr int kMisses = 2;          // rounds whose kill may come after the commit (see below)
    constexpr double kStageShare = 0.6;  // of the transaction's CPU time in an undisturbed upgrade
    double transaction_time = 1e9;
    for (int run = 0; run < 3; ++run) {
        const fs::path timed = dir / ("timed-" + std::to_string(run) + ".sqlite3");
        make_version_2_file(timed, kMessages, kPeers);
        transaction_time = std::min(transaction_time, transaction_cpu_time(timed));
    }

    int landed = 0, hot = 0, new_seen = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "round " + std::to_string(round);
        const fs::path db = dir / ("killed-" + std::to_string(round) + ".sqlite3");
        const fs::path journal = db.string() + "-journal";
        make_version_2_file(db, kMessages, kPeers);
        const bool killed = kill_inside_transaction(db, transaction_time * kStageShare * (round + 0.5) / kRounds);
        const bool journal_left = fs::exists(journal);
        landed += killed && journal_left;
        hot += journal_left && fs::file_size(journal) > 0;
        const std::string version = query_text(db, "PRAGMA user_version");
        const std::string delivery =
            query_text(db, "SELECT count(*) FROM pragma_table_info('peers') WHERE name='delivery'");
        check(query_text(db, "PRAGMA integrity_check") == "ok", "integrity after kill, " + name);
        check(query_text(db, "SELECT count(*) FROM messages") == std::to_string(kMessages), "no message lost, " + name);
        if (version == "2") {
            check(delivery == "0", "old schema whole, " + name);
        } else {
            check(!journal_left, "a kill inside the transaction rolled back, " + name);
            check(version == "3" && delivery == "1", "new schema whole, " + name);
            ++new_seen;
        }
        check(open_mailbox(db, false).ok(), "opens after kill, " + name);
        check(query_text(db, "PRAGMA user_version") == "3", "upgraded after kill, " + name);
    }
    std::fprintf(stderr,
                 "killed upgrades: transactions of %.1f ms CPU; %d of %d kills landed inside (%d hot journals), "
                 "%d left the new schema\n",
                 1000 * transaction_time, landed, kRounds, hot, new_seen);
    // A transaction's CPU time varies from run to run and the watcher reacts a poll or so late, so
    // a late kill may come after the commit; no more than kMisses do.
    check(landed >= kRounds - kMisses, "the kills landed inside the upgrade's transaction");
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "mivak-contention-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 2;
    const fs::path dir = pattern;
    concurrent_creation(dir / "mail.sqlite3");
    concurrent_messages(dir / "mail.sqlite3");
    concurrent_migration(dir / "old.sqlite3");
    killed_migration(dir);
    fs::remove_all(dir);
    if (failures) {
        std::fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    std::fprintf(stderr, "all contention checks passed\n");
    return 0;
}
