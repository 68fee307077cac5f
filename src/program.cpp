/*
 * Runs one invocation of the program. It tunes malloc and SQLite, ignores SIGPIPE and parses the
 * command line; help, version and parse errors end there. Otherwise it dispatches on the parsed
 * command to one of four branches, and each branch turns its outcome into an exit status: 0 for
 * success, 2 for failure, and 130 for an interrupted catalogue command. Only the mailbox branch
 * installs a SIGINT handler, which just sets the shared interrupt flag. After the command returns,
 * that branch checks the flag and reports an interrupted document in place of the result.
 */
#include "program.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/binding/expectation.hpp"
#include "catalog/catalog_command.hpp"
#include "catalog/endpoint/serve_endpoint.hpp"
#include "adapters/codex/receive/receive_command.hpp"
#include "cli/program_line.hpp"
#include "commands/dispatch.hpp"
#include "commands/output_line.hpp"
#include "commands/overloaded.hpp"
#include "guidance/catalog_error_document.hpp"
#include "guidance/error_document.hpp"
#include "guidance/interrupted_document.hpp"
#include "interrupt_flag.hpp"
#include "json_output.hpp"
#include "mcp/mcp_command.hpp"
#include "paths.hpp"
#include "store/peers.hpp"
#include "store/sqlite.hpp"
#include "text.hpp"

namespace mivak {

namespace {

void set_interrupt_flag(int) { interrupt_flag().store(true); }

Status install_sigint_flag() {
    // interrupt_flag() is called once before the handler exists, so any first-use initialization
    // it does happens outside signal context.
    interrupt_flag();
    struct sigaction action {};
    action.sa_handler = set_interrupt_flag;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR, so the flag alone carries the interrupt.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) return CodedError::last_io();
    return {};
}

// Writes a whole text to standard output under its lock; false when it fails.
bool write_standard_output(const std::string& text) {
    // The stream lock is held across both the write and the flush so that other users of stdout
    // cannot interleave. The _unlocked calls then skip locking again on each call.
    flockfile(stdout);
    bool written = fwrite_unlocked(text.data(), 1, text.size(), stdout) == text.size() &&
                   fflush_unlocked(stdout) == 0;
    funlockfile(stdout);
    return written;
}

void write_standard_error(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Help always exits 0, version exits 0 only when its line was written, and a parse error goes to
// standard error with status 2.
int report_line_outcome(const cli::LineOutcome& outcome) {
    switch (outcome.kind) {
        case cli::LineOutcome::Kind::help:
            write_standard_output(outcome.text);
            return 0;
        case cli::LineOutcome::Kind::version:
            return write_standard_output(std::string(cli::program_version) + "\n") ? 0 : 2;
        case cli::LineOutcome::Kind::error:
            break;
    }
    write_standard_error(outcome.text);
    return 2;
}

// Sets a umask of 077 first, so anything the command creates gets no group or other permissions.
// The database path comes from --db, or else from default_db_path().
int run_mailbox_branch(const cli::MailboxCommand& command, const std::optional<std::string>& db,
                       const std::optional<std::string>& actor) {
    ::umask(077);
    CommandContext context;
    context.db_path = db ? *db : default_db_path();
    context.actor_name = actor;
    CommandFacts facts = command_facts(command);

    Status registered = install_sigint_flag();
    // When the handler cannot be installed the command does not run, and the failure is reported
    // through error_result like any command error.
    Result<CommandOutput> result =
        registered.ok() ? run_mailbox_command(command, context) : Result<CommandOutput>(registered.error());

    CommandOutput output;
    // A successful migrate is reported as it is even if an interrupt arrived. For every other case
    // an interrupt takes precedence over both an error and a success.
    if (facts.name == CommandName::migrate && result.ok())
        output = std::move(*result);
    else if (interrupted_now())
        output = interrupted_result(facts, context);
    else if (!result.ok())
        output = error_result(facts, context, result.error());
    else
        output = std::move(*result);
    // A document that cannot be written gives status 2, whatever status the command itself
    // produced.
    if (!write_output_line(output.document).ok()) return 2;
    return output.status;
}

// The peer an mcp server in local mode acts as, or the code that refuses it.
Result<std::string> local_mcp_peer(const std::optional<std::string>& actor) {
    std::optional<std::string> name = actor;
    if (!name) {
        const char* env = std::getenv("MIVAK_PEER");
        // A MIVAK_PEER that is not valid UTF-8 is treated as unset; --as always takes precedence
        // over it.
        if (env && is_valid_utf8(env)) name = env;
    }
    // An empty --as is not replaced by the environment; it is refused like a missing peer.
    if (!name || name->empty()) return CodedError::code("peer_required_use_as_or_MIVAK_PEER");
    if (!is_valid_peer_name(*name)) return CodedError::code("invalid_peer_name");
    return *name;
}

int run_mcp_branch(const cli::Mcp& mcp, const std::optional<std::string>& db,
                   const std::optional<std::string>& actor) {
    mcp::McpTarget target = mcp::RemoteTarget{mcp.connector};
    if (mcp.connect) {
        // In remote mode the endpoint fixes the database and the peer, so --db and --as are
        // refused with status 2.
        if (db || actor) {
            write_standard_error(
                "mcp --connect uses the remote endpoint's fixed database and peer; omit --db and --as\n");
            return 2;
        }
    } else {
        auto peer = local_mcp_peer(actor);
        if (!peer.ok()) {
            write_standard_error("mivak mcp requires --as NAME or MIVAK_PEER: " + display(peer.error()) + "\n");
            return 2;
        }
        target = mcp::LocalTarget{db ? *db : default_db_path(), std::move(*peer)};
    }
    std::optional<std::string> failure;
    if (mcp.catalog) {
        // The catalogue endpoint is served from the local target's database path and peer.
        const auto& local = std::get<mcp::LocalTarget>(target);
        failure = serve_catalog_endpoint(local.db_path, local.peer, *mcp.catalog);
    } else if (mcp.expect_catalog) {
        failure = serve_expected_catalog(mcp.connector, *mcp.expect_catalog);
    } else {
        failure = mcp::run_mcp_command(std::move(target));
    }
    if (failure) {
        write_standard_error("mivak mcp: " + *failure + "\n");
        return 2;
    }
    return 0;
}

int run_receive_branch(const cli::Receive& receive, const std::optional<std::string>& db,
                       const std::optional<std::string>& actor) {
    if (db || actor) {
        write_standard_error("receive uses the remote watch binding; omit --db and --as\n");
        return 2;
    }
    if (auto failure = run_receive_command(receive)) {
        write_standard_error("mivak receive: " + *failure + "\n");
        return 2;
    }
    return 0;
}

// The catalogue reports a failure as one line: on standard error where standard output may
// carry MCP, else as a JSON error document.
int run_catalog_branch(const cli::CatalogCommand& command, const std::optional<std::string>& db,
                       const std::optional<std::string>& actor) {
    Status result = run_catalog_command(command, db, actor);
    if (result.ok()) return 0;
    const CodedError& error = result.error();
    if (catalog_speaks_mcp(command))
        write_standard_error("mivak catalog: " + display(error) + "\n");
    else
        (void)print_json_line(catalog_error_document(error));
    // 130 is 128 plus SIGINT's number 2, the status a shell gives a process that SIGINT ended.
    return error.is_interrupted() ? 130 : 2;
}

// Each store operation opens and closes a connection of its own, and with the allocator's
// defaults the page cache a closed connection frees goes back to the kernel, only to be mapped
// and faulted in anew by the next connection. Mapping pages is a large part of a short
// command's cost, so the allocator keeps what is freed and grows the heap in larger steps.
void keep_freed_memory() {
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::mallopt(M_TOP_PAD, 1 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

std::string default_db_path() {
    // A MIVAK_DB that is empty counts as unset.
    if (const char* env = std::getenv("MIVAK_DB"); env && *env) return env;
    // For example, with no XDG_DATA_HOME and HOME=/home/u this gives
    // /home/u/.local/share/mivakorum/mail.sqlite3.
    return (data_home_dir() / "mivakorum" / "mail.sqlite3").native();
}

int run_program(int argc, char** argv) {
    // The allocator is tuned before anything else allocates, so every later connection benefits.
    keep_freed_memory();
    configure_sqlite_library();
    // A closed standard output must become a write error that the command reports.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words = cli::argument_words(argc, argv);
    // With argc 0 the parser still gets a first word to treat as the program name.
    if (words.empty()) words.emplace_back("mivak");
    cli::LineResult parsed = cli::parse_command_line(words);
    if (const auto* outcome = std::get_if<cli::LineOutcome>(&parsed)) return report_line_outcome(*outcome);
    const cli::Cli& line = std::get<cli::ParsedLine>(parsed).cli;

    // Every branch receives the global --db and --as; each branch decides for itself whether it
    // accepts them.
    return std::visit(Overloaded{
                          [&](const cli::CatalogCommand& command) {
                              return run_catalog_branch(command, line.db, line.actor);
                          },
                          [&](const cli::Mcp& mcp) { return run_mcp_branch(mcp, line.db, line.actor); },
                          [&](const cli::Receive& receive) { return run_receive_branch(receive, line.db, line.actor); },
                          [&](const cli::MailboxCommand& command) {
                              return run_mailbox_branch(command, line.db, line.actor);
                          },
                      },
                      line.command);
}

}  // namespace mivak
