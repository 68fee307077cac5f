/*
 * Turns a failed command's error into the JSON document it prints, with exit status 2.
 * error_result sends interruptions to interrupted_result and flattens every other error to a
 * string with error_code_string. error_result_document then picks one of two shapes: a
 * database-file document for the file codes and for any migrate failure, or a general document.
 * The general form always carries recovery.peers. It then looks up a handler by exact code,
 * falling back to default_handler; the handler may add fields and return the next_action sentence.
 * Several handlers reopen the mailbox to load peers or messages, and any failure there only omits
 * that detail.
 */
#include "guidance/error_document.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "commands/actor.hpp"
#include "guidance/interrupted_document.hpp"
#include "guidance/recovery.hpp"
#include "store/mailbox.hpp"
#include "store/messages.hpp"
#include "store/peers.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// Exact text matches only. is_migration_failure is this same set minus "database_not_found", the
// one code here that gets no backup_directory.
bool is_database_file_code(const std::string& error) {
    return error == "database_not_found" || error == "database_backup_failed" ||
           error == "database_foreign_key_violation" || error == "database_integrity_check_failed";
}

bool is_migration_failure(const std::string& error) {
    return error == "database_backup_failed" || error == "database_foreign_key_violation" ||
           error == "database_integrity_check_failed";
}

// Also reached for any migrate error outside these codes, which gets the final generic sentence.
// The unversioned-database sentence is only for migrate, because other commands with that code are
// routed to the general document.
std::string database_file_next_action(const CommandFacts& command, const std::string& error) {
    if (error == "database_not_found")
        return "No database file exists at resolved_path. Check --db and MIVAK_DB; every participant must use the "
               "same file. Only peer add creates a database: see mivak peer add --help.";
    if (error == "database_backup_failed")
        return "The backup could not be saved and verified; the mailbox was not migrated. Check free space, write "
               "access to backup_directory and SQLite integrity before retrying the same command. Existing backups "
               "are retained.";
    if (error == "database_foreign_key_violation")
        return "Migration rolled back because the database contains broken references. Inspect PRAGMA "
               "foreign_key_check on a copy and repair the source or restore a valid backup before retrying. Do not "
               "change user_version manually.";
    if (error == "database_integrity_check_failed")
        return "The mailbox was not migrated because SQLite's integrity check failed. Preserve the mailbox and any "
               "existing backups and inspect them before retrying. Do not change user_version manually.";
    if (command.name == CommandName::migrate && error == "unsupported_unversioned_database")
        return "No supported mivak schema version was found. The database was not changed. Verify that this is the "
               "intended mailbox and recover it with a matching client or a valid backup; do not assign a schema "
               "version manually.";
    return "Migration did not report success. Inspect the error, schema version and database integrity on a copy "
           "before retrying. Do not change user_version manually.";
}

Json database_file_document(const CommandFacts& command, const CommandContext& context, const std::string& error) {
    Json document = Json::object();
    document["state"] = "error";
    document["error"] = error;
    // backup_directory is derived from the same reported text by appending ".backups"; for example
    // "/m/mail.db" gives "/m/mail.db.backups".
    std::string resolved = reported_db_path(context.db_path);
    document["resolved_path"] = resolved;
    if (is_migration_failure(error)) document["backup_directory"] = resolved + ".backups";
    document["next_action"] = database_file_next_action(command, error);
    return document;
}

// NaN or infinite seconds become null, because JSON numbers cannot hold them.
Json time_value(double seconds) { return std::isfinite(seconds) ? Json(seconds) : Json(nullptr); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The registered peer of that name, when the mailbox was opened and the load succeeds.
std::optional<Peer> load_known_peer(const CommandContext& context, const std::string& name) {
    // Each call opens its own connection. No store, a failed open or an unknown name all give
    // nothing, so the error document leaves out the detail instead of failing in turn.
    if (!context.store) return std::nullopt;
    auto connection = open_connection(*context.store);
    if (!connection.ok()) return std::nullopt;
    auto peer = load_peer(*connection, name);
    if (!peer.ok()) return std::nullopt;
    return std::move(*peer);
}

// Handlers of the general form. Each returns the "next_action" sentence, or nothing
// when its condition does not hold.
using Handler = std::optional<std::string> (*)(const CommandFacts&, const CommandContext&, Json&);

// Without a resolved peer only recovery.peers is offered; with one, sent and inbox commands are
// added under the actor's name.
std::optional<std::string> default_handler(const CommandFacts&, const CommandContext& context, Json& document) {
    if (!context.peer) return "Check the error and inspect registered addresses with recovery.peers.";
    document["recovery"]["sent"] = recovery_command(context.db_path, context.actor_name, {"sent"});
    document["recovery"]["inbox"] = recovery_command(context.db_path, context.actor_name, {"inbox"});
    return "Inspect saved messages with recovery.sent or recovery.inbox. Check registered addresses with "
           "recovery.peers. Never repeat an uncertain notification.";
}

std::optional<std::string> unsupported_harness_handler(const CommandFacts&, const CommandContext&, Json&) {
    return "Native notification adapters are codex, claude and opencode. For another harness, register with "
           "--delivery pull and poll inbox.";
}

std::optional<std::string> peer_retired_handler(const CommandFacts& command, const CommandContext& context,
                                                Json& document) {
    // The actor is always a candidate, as "" when unknown, and only send also checks its
    // recipient. A name is listed only if it loads and has retired_at, so retired_peers can be
    // empty.
    std::vector<std::string> candidates{context.actor_name.value_or("")};
    if (command.name == CommandName::send && command.recipient) candidates.push_back(*command.recipient);
    Json retired = Json::array();
    for (const auto& name : candidates) {
        auto peer = load_known_peer(context, name);
        if (peer && peer->retired_at) retired.push_back(peer->name);
    }
    document["retired_peers"] = std::move(retired);
    return "Nothing was saved: new requests to or from a retired peer are refused. Choose an active peer with "
           "recovery.peers. Replies to saved requests still work. Restoring a peer is a registry decision, not a "
           "way to deliver this message.";
}

// send's --id is reported in canonical UUID form, or as "" when absent or unparseable. reply,
// wait, show and ack report their argument as typed, without parsing it.
std::string conflicting_message_id(const CommandFacts& command) {
    switch (command.name) {
        case CommandName::send: {
            if (!command.message_id) return "";
            auto canonical = parse_uuid(*command.message_id);
            return canonical.ok() ? *canonical : "";
        }
        case CommandName::reply:
        case CommandName::wait:
        case CommandName::show:
        case CommandName::ack:
            return command.message_id.value_or("");
        default:
            return "";
    }
}

// False when there is no store or actor, when the connection fails, or when load_message refuses
// the ID for this actor. This result chooses between the two sentences below.
bool readable_by_actor(const CommandContext& context, const std::string& id) {
    if (!context.store || !context.actor_name) return false;
    auto connection = open_connection(*context.store);
    if (!connection.ok()) return false;
    return load_message(*connection, id, context.actor_name).ok();
}

std::optional<std::string> message_conflict_handler(const CommandFacts& command, const CommandContext& context,
                                                    Json& document) {
    std::string id = conflicting_message_id(command);
    document["message_id"] = id;
    document["recovery"]["sent"] = recovery_command(context.db_path, context.actor_name, {"sent"});
    // recovery.show is added only when the actor can read the conflicting message, so the guidance
    // never points at a message this peer cannot see.
    if (readable_by_actor(context, id)) {
        document["recovery"]["show"] = recovery_command(context.db_path, context.actor_name, {"show", id});
        return "The existing message was preserved. Inspect recovery.show or recover outgoing IDs with "
               "recovery.sent. Do not resend.";
    }
    return "This ID is already in use and is not readable by this peer. Recover your own outgoing IDs with "
           "recovery.sent. Do not resend.";
}

std::optional<std::string> peer_required_handler(const CommandFacts&, const CommandContext& context,
                                                 Json& document) {
    // null when no Claude session was examined; otherwise it records either the recognised session
    // or the reason it was not recognised.
    document["native_session"] = context.claude_session ? native_session_json(*context.claude_session) : Json();
    if (context.claude_session && context.claude_session->recognized)
        return "This Claude Code session has no peer in this database. Register it with mivak peer add NAME "
               "--harness claude, using native_session.session_id and native_session.workspace, or use --as NAME. "
               "Inspect registered addresses with recovery.peers.";
    return "Use --as NAME or set MIVAK_PEER to your registered peer name. Only a recognized Claude Code session can "
           "omit both; native_session.reason names the check that failed. Inspect registered addresses with "
           "recovery.peers.";
}

// Callers check context.peer first, because this function and fill_session_conflict dereference
// it.
void add_session_conflict(const CommandContext& context, Json& document, const std::string& current) {
    document["registered_peer"] = context.actor_name.value_or("");
    document["registered_session_id"] = optional_text(context.peer->session_id);
    document["current_session_id"] = current;
    document["recovery"]["inbox_in_registered_session"] =
        recovery_command(context.db_path, context.actor_name, {"inbox"});
}

std::string fill_session_conflict(const char* head, const CommandContext& context, const std::string& current,
                                  const char* tail) {
    // For example actor "ana", head "Claude", registered "s1" and current "s2" give "Peer ana
    // belongs to Claude session s1, not current session s2. " followed by the tail.
    return std::string("Peer ") + context.actor_name.value_or("") + " belongs to " + head + " session " +
           context.peer->session_id.value_or("") + ", not current session " + current + ". " + tail;
}

std::optional<std::string> claude_conflict_handler(const CommandFacts&, const CommandContext& context,
                                                   Json& document) {
    if (!context.peer) return std::nullopt;
    // An unrecognised Claude session is reported with an empty current ID rather than an
    // unverified one.
    std::string current =
        context.claude_session && context.claude_session->recognized ? context.claude_session->session_id : "";
    add_session_conflict(context, document, current);
    return fill_session_conflict(
        "Claude", context, current,
        "Check --as and MIVAK_PEER. Use recovery.peers to find the peer registered to this session, which is "
        "selected when both are omitted, or return to the registered session before running "
        "recovery.inbox_in_registered_session. The binding cannot be reassigned.");
}

std::optional<std::string> codex_conflict_handler(const CommandFacts&, const CommandContext& context,
                                                  Json& document) {
    if (!context.peer) return std::nullopt;
    // The current Codex session is read directly from CODEX_THREAD_ID, and is empty when that
    // variable is unset.
    std::string current = read_env_var("CODEX_THREAD_ID").value_or("");
    add_session_conflict(context, document, current);
    return fill_session_conflict(
        "Codex", context, current,
        "Use recovery.peers to find the peer registered to this session, or return to the registered session before "
        "running recovery.inbox_in_registered_session. The binding cannot be reassigned.");
}

void add_registered_peer(Json& document, const Peer& peer) {
    document["registered_peer"] = peer.name;
    document["registered_session_id"] = optional_text(peer.session_id);
}

std::optional<std::string> different_address_handler(const CommandFacts& command, const CommandContext& context,
                                                     Json& document) {
    // Only peer add with an open store and a NAME qualifies. Returning nothing leaves the document
    // without a next_action.
    if (command.name != CommandName::peer_add || !context.store || !command.peer_name) return std::nullopt;
    auto existing = load_known_peer(context, *command.peer_name);
    if (!existing) return std::nullopt;
    add_registered_peer(document, *existing);
    // next_action is written into the document first because retired_peer_guidance appends to it.
    // The combined text is then returned, and general_document writes it again.
    document["next_action"] = "Peer " + existing->name + " is already bound to " + existing->harness + " session " +
                              existing->session_id.value_or("(pull)") +
                              ". Inspect recovery.peers. Keep that address for the existing session; a separate "
                              "session needs a different peer name.";
    retired_peer_guidance(context.db_path, document, *existing);
    return document["next_action"].get<std::string>();
}

std::optional<Peer> peer_of_same_session(const CommandFacts& command, const CommandContext& context) {
    // Rebuilds the peer that peer add would have created, to learn its harness and session. A
    // failed rebuild, a candidate without a session ID, or a failed or empty lookup all give
    // nothing.
    if (!command.new_peer) return std::nullopt;
    auto candidate = command.new_peer();
    if (!candidate.ok() || !candidate->session_id) return std::nullopt;
    auto found = find_native_peer(*context.store, candidate->harness, *candidate->session_id);
    if (!found.ok() || !*found) return std::nullopt;
    return std::move(**found);
}

std::optional<std::string> session_taken_handler(const CommandFacts& command, const CommandContext& context,
                                                 Json& document) {
    if (command.name != CommandName::peer_add || !context.store) return std::nullopt;
    auto existing = peer_of_same_session(command, context);
    if (!existing) return std::nullopt;
    add_registered_peer(document, *existing);
    document["next_action"] = "Session " + existing->session_id.value_or("(pull)") + " already uses peer " +
                              existing->name +
                              ". Use that name from its registered session. Inspect recovery.peers for the "
                              "existing immutable addresses.";
    retired_peer_guidance(context.db_path, document, *existing);
    std::string sentence = document["next_action"].get<std::string>();
    // The restore hint is appended after retired_peer_guidance has run, so it ends the sentence,
    // and it is added only for a retired peer.
    if (existing->retired_at)
        sentence += " To give this session new requests again, run mivak peer restore " + existing->name + ".";
    return sentence;
}

Handler handler_for(const std::string& error) {
    struct Entry {
        const char* code;
        Handler handler;
    };
    // Lookup is by exact code. Both message-conflict codes share one handler, and any code not
    // listed here uses default_handler.
    static const Entry entries[] = {
        {"unsupported_harness", unsupported_harness_handler},
        {"peer_retired", peer_retired_handler},
        {"message_id_conflict", message_conflict_handler},
        {"reply_conflict_existing_answer_preserved", message_conflict_handler},
        {"peer_required_use_as_or_MIVAK_PEER", peer_required_handler},
        {"actor_conflicts_with_CLAUDE_CODE_SESSION_ID", claude_conflict_handler},
        {"actor_conflicts_with_CODEX_THREAD_ID", codex_conflict_handler},
        {"peer_already_has_a_different_address", different_address_handler},
        {"session_already_has_a_peer_name", session_taken_handler},
    };
    for (const auto& entry : entries)
        if (error == entry.code) return entry.handler;
    return default_handler;
}

Json general_document(const CommandFacts& command, const CommandContext& context, const std::string& error) {
    Json document = Json::object();
    document["state"] = "error";
    document["error"] = error;
    document["recovery"] = Json::object();
    document["recovery"]["peers"] = recovery_command(context.db_path, std::nullopt, {"peer", "list"});
    // The handler runs after recovery.peers is set, so retired_peer_guidance can replace it with
    // the --all listing. A handler that returns nothing leaves next_action absent.
    if (auto next_action = handler_for(error)(command, context, document)) document["next_action"] = *next_action;
    if (context.actor_source) document["actor_source"] = *context.actor_source;
    // For peer check, retired_at is added whenever the named peer loads: its time if the peer is
    // retired, otherwise null.
    if (command.name == CommandName::peer_check && command.peer_name) {
        if (auto peer = load_known_peer(context, *command.peer_name))
            document["retired_at"] = peer->retired_at ? time_value(*peer->retired_at) : Json(nullptr);
    }
    return document;
}

}  // namespace

// Io errors give readable text, either their message or strerror with the OS number, and Db errors
// give their message. For those kinds, the document's error field therefore carries that text
// instead of a snake_case code.
std::string error_code_string(const CodedError& error) {
    switch (error.kind()) {
        case CodedError::Kind::Io:
            return io_error_text(error);
        case CodedError::Kind::Db:
            return error.db_error().message;
        default:
            return owned_error_code(error);
    }
}

CommandOutput error_result(const CommandFacts& command, const CommandContext& context, const CodedError& error) {
    // Interruptions get their own document and status from interrupted_result; every other error
    // exits with 2.
    if (error.is_interrupted()) return interrupted_result(command, context);
    return CommandOutput{error_result_document(command, context, error_code_string(error)), 2};
}

Json error_result_document(const CommandFacts& command, const CommandContext& context, const std::string& error) {
    // Every migrate failure takes the database-file shape whatever its code, while other commands
    // take it only for the four file codes.
    if (is_database_file_code(error) || command.name == CommandName::migrate)
        return database_file_document(command, context, error);
    return general_document(command, context, error);
}

Json native_session_json(const NativeSessionRecognition& session) {
    Json object = Json::object();
    object["harness"] = "claude";
    // A recognised session lists its ID and workspace (null when unknown); an unrecognised one
    // lists only its reason.
    if (session.recognized) {
        object["status"] = "recognized";
        object["session_id"] = session.session_id;
        object["workspace"] = optional_text(session.workspace);
    } else {
        object["status"] = "unrecognized";
        object["reason"] = session.reason;
    }
    return object;
}

void retired_peer_guidance(const std::string& db_path, Json& document, const Peer& peer) {
    // Does nothing for an active peer. For a retired one it records retired_at, makes sure
    // recovery is an object, and points recovery.peers at the listing that includes retired peers.
    // It also appends a sentence to any existing next_action; when there is none, the text starts
    // with a space.
    if (!peer.retired_at) return;
    document["retired_at"] = time_value(*peer.retired_at);
    if (!document.contains("recovery") || !document["recovery"].is_object()) document["recovery"] = Json::object();
    document["recovery"]["peers"] = recovery_command(db_path, std::nullopt, {"peer", "list", "--all"});
    std::string previous =
        document.contains("next_action") && document["next_action"].is_string() ? document["next_action"].get<std::string>() : "";
    document["next_action"] =
        previous + " Peer " + peer.name + " is retired, so recovery.peers includes retired peers.";
}

}  // namespace mivak
