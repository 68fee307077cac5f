// Notifying a Codex session through `codex queue`, confirmed by the receipt it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/harness_adapter.hpp"
#include "store/records.hpp"

namespace mivak {

// Checks the thread in the state database (`state_db_path`, else the one Codex's settings name),
// asks `state_check`, runs `codex queue` and confirms its receipt. With `state_db_path` its
// directory is passed as `--config sqlite_home=...`. Never fails: every failure is an outcome;
// only a matched receipt is "submitted" ("codex_cli_queued:<queue id>").
NotificationOutcome queue_with_codex_cli(const NativeAddress& address, const std::string& text,
                                         const NotificationStateCheck& state_check,
                                         const std::optional<std::filesystem::path>& state_db_path);

// Runs `codex queue` for the address's thread (with `--config sqlite_home=` and `sqlite_home` as
// a TOML string when given) under `deadline`, and reads its receipt: a failure before the child
// started is "not_submitted", anything after it "submission_unknown" unless the receipt matched.
NotificationOutcome run_codex_queue(const NativeAddress& address, const std::string& text,
                                    const std::optional<std::string>& sqlite_home, std::chrono::nanoseconds deadline);

}  // namespace mivak
