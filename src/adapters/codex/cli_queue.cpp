/*
 * Queues a notice through `codex queue` and decides from the command's output whether the notice
 * was submitted. queue_with_codex_cli resolves the state database, checks the thread there and
 * asks state_check. run_codex_queue then starts the child with a deadline and an output cap.
 * read_receipt accepts only one receipt line that names this thread and a queue id that parse_uuid
 * accepts. A failure before the child starts gives not_submitted; after it starts, anything short
 * of a matching receipt gives submission_unknown.
 */
#include "adapters/codex/cli_queue.hpp"

// This must come before including pcre2.h so that the 8-bit code unit API is selected.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/state_database.hpp"
#include "os/linux/capture/run_captured.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

constexpr std::chrono::seconds kQueueDeadline{20};
// Far more than any receipt; longer output is never a receipt.
constexpr std::size_t kOutputLimit = 64 * 1024;
// \A and \z anchor the whole output, so any other text before or after the receipt fails the
// match. The two groups capture the queue id and the thread id, with only trailing white space or
// the listed characters allowed after the period.
constexpr const char* kReceiptPattern =
    R"(\AQueued message ([0-9a-f-]{36}) for thread ([0-9a-f-]{36})\.[\s\x1c-\x1f]*\z)";

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The receipt pattern, compiled on first use; Unicode white space for \s.
const pcre2_code* receipt_pattern() {
    // The function-local static is compiled once, and C++ makes that first initialisation
    // thread-safe. A failed compile leaves it null, which read_receipt treats as an unconfirmed
    // receipt.
    static const std::unique_ptr<pcre2_code, CodeDeleter> compiled = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReceiptPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    }();
    return compiled.get();
}

NotificationOutcome unknown(std::string detail) { return outcome_submission_unknown(std::move(detail)); }

// "codex", "queue", [--config sqlite_home=DIR], --thread, --message.
std::vector<std::string> queue_arguments(const NativeAddress& address, const std::string& text,
                                         const std::optional<std::string>& sqlite_home) {
    std::vector<std::string> args{"queue"};
    if (sqlite_home) {
        args.push_back("--config");
        args.push_back(sqlite_home_override(*sqlite_home));
    }
    // The message text is a single argument of its own, so its content is never split into further
    // options.
    args.insert(args.end(), {"--thread", address.session_id, "--message", text});
    return args;
}

// The outcome of a run that ended normally: only a receipt for this thread is a submission.
NotificationOutcome read_receipt(const CapturedOutput& output, const std::string& session_id) {
    // Truncated output is never accepted as a receipt, even if its start would match.
    if (output.stdout_truncated) return unknown("codex_cli_unconfirmed_receipt");
    const std::string& text = output.stdout_bytes;
    if (!is_valid_utf8(text)) return unknown("invalid_utf8");
    if (!output.status.success()) return unknown("codex_cli_unconfirmed_receipt");
    const pcre2_code* pattern = receipt_pattern();
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pattern ? pcre2_match_data_create_from_pattern(pattern, nullptr) : nullptr);
    if (!match) return unknown("codex_cli_unconfirmed_receipt");
    // PCRE2_NO_UTF_CHECK is allowed here because is_valid_utf8 has already passed.
    int matched = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                              match.get(), nullptr);
    // pcre2_match returns one more than the highest group set, so 3 means the whole match and both
    // groups.
    if (matched != 3) return unknown("codex_cli_unconfirmed_receipt");
    const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match.get());
    // The ovector holds start and end pairs: entries 2 and 3 span the queue id, and 4 and 5 span
    // the thread id.
    std::string queue_id = text.substr(groups[2], groups[3] - groups[2]);
    std::string thread_id = text.substr(groups[4], groups[5] - groups[4]);
    if (thread_id != session_id) return unknown("codex_cli_unconfirmed_receipt");
    auto canonical = parse_uuid(queue_id);
    // The character class alone does not guarantee a well-formed UUID, so parse_uuid must accept
    // the queue id, and its canonical form goes into the outcome.
    if (!canonical) return unknown("codex_cli_invalid_queue_id");
    return outcome_submitted("codex_cli_queued:" + *canonical);
}

}  // namespace

NotificationOutcome run_codex_queue(const NativeAddress& address, const std::string& text,
                                    const std::optional<std::string>& sqlite_home, std::chrono::nanoseconds deadline) {
    CaptureAttempt attempt = attempt_captured("codex", queue_arguments(address, text, sqlite_home), deadline,
                                              CaptureLimits{kOutputLimit});
    if (!attempt.result) {
        std::string code = owned_error_code(attempt.result.error());
        // child_started decides the outcome: a failed start cannot have queued anything, but a
        // child that ran may have queued the message before failing.
        return attempt.child_started ? unknown(std::move(code)) : outcome_not_submitted(std::move(code));
    }
    return read_receipt(*attempt.result, address.session_id);
}

NotificationOutcome queue_with_codex_cli(const NativeAddress& address, const std::string& text,
                                         const NotificationStateCheck& state_check,
                                         const std::optional<std::filesystem::path>& state_db_path) {
    std::filesystem::path db_path;
    if (state_db_path) {
        db_path = *state_db_path;
    } else {
        auto resolved = codex_state_db_path();
        if (!resolved) return outcome_not_submitted(owned_error_code(resolved.error()));
        db_path = std::move(*resolved);
    }
    auto thread = check_codex_state_thread(address, db_path);
    if (!thread) return outcome_not_submitted(owned_error_code(thread.error()));
    auto state = state_check();
    if (!state) return outcome_not_submitted(owned_error_code(state.error()));
    if (*state) return outcome_not_submitted(std::string(skip_reason_text(**state)));
    std::optional<std::string> sqlite_home;
    // sqlite_home is passed only when the caller named a database. Otherwise codex uses its own
    // settings, which are the same ones codex_state_db_path resolved.
    if (state_db_path) {
        std::string directory = state_db_path->parent_path().native();
        // A directory that is not UTF-8 is rejected before the child runs, because it must be
        // passed as text in the override.
        if (!is_valid_utf8(directory)) return outcome_not_submitted("codex_store_path_not_utf8");
        sqlite_home = std::move(directory);
    }
    return run_codex_queue(address, text, sqlite_home, kQueueDeadline);
}

}  // namespace mivak
