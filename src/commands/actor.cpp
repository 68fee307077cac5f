/*
 * Works out which registered peer a message command acts as, and caches the opened store, the
 * peer, the name, its source and any Claude session recognition in the CommandContext. The name
 * comes from a non-empty --as, else a non-empty MIVAK_PEER, else the native Claude peer registered
 * for the running session. The peer is then loaded by name unless the session lookup already found
 * it. Last, the peer is checked against the Codex thread and Claude session of the process.
 */
#include "commands/actor.hpp"

#include <cstdlib>

#include "commands/claude_session.hpp"
#include "store/mailbox.hpp"
#include "store/peers.hpp"
#include "text.hpp"

namespace mivak {

namespace {

bool is_native_peer_of(const Peer& peer, const char* harness) {
    return peer.delivery == Delivery::native && peer.harness == harness;
}

// Chooses the actor's name and source; for a session-chosen actor the peer is cached too.
Status choose_actor_name(CommandContext& context) {
    if (context.actor_name && !context.actor_name->empty()) {
        context.actor_source = "option";
        return {};
    }
    if (auto env = read_env_var("MIVAK_PEER"); env && !env->empty()) {
        context.actor_name = *env;
        context.actor_source = "MIVAK_PEER";
        return {};
    }
    // This is reached only when neither explicit source names the actor. The recognition is stored
    // even when it fails, so its reason stays in the context.
    NativeSessionRecognition session = recognize_running_claude_session();
    if (session.recognized) {
        MIVAK_TRY(auto found, find_native_peer(*context.store, "claude", session.session_id));
        context.peer = std::move(found);
    }
    context.claude_session = std::move(session);
    // This also catches a recognised session with no registered native Claude peer.
    if (!context.peer) return CodedError::code("peer_required_use_as_or_MIVAK_PEER");
    context.actor_name = context.peer->name;
    context.actor_source = "native_session";
    return {};
}

Status check_session_conflicts(CommandContext& context) {
    const Peer& peer = *context.peer;
    // An unset or empty CODEX_THREAD_ID imposes nothing. Otherwise a native Codex actor must have
    // that thread as its session ID.
    if (auto thread = read_env_var("CODEX_THREAD_ID"); thread && !thread->empty()) {
        if (is_native_peer_of(peer, "codex") && peer.session_id != *thread)
            return CodedError::code("actor_conflicts_with_CODEX_THREAD_ID");
    }
    // A session-chosen actor already matches the running session, so recognition runs again only
    // for --as or MIVAK_PEER actors that are native Claude peers.
    if (context.actor_source != "native_session" && is_native_peer_of(peer, "claude")) {
        NativeSessionRecognition session = recognize_running_claude_session();
        bool conflict = session.recognized && peer.session_id != session.session_id;
        context.claude_session = std::move(session);
        if (conflict) return CodedError::code("actor_conflicts_with_CLAUDE_CODE_SESSION_ID");
    }
    return {};
}

}  // namespace

std::optional<std::string> read_env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // A value that is not valid UTF-8 is treated as unset.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

Result<Actor> resolve_actor(CommandContext& context) {
    // The false argument means a missing mailbox is not created.
    MIVAK_TRY(Store store, open_mailbox(context.db_path, false));
    context.store = std::move(store);
    MIVAK_TRY_STATUS(choose_actor_name(context));
    if (!context.peer) {
        MIVAK_TRY(auto connection, open_connection(*context.store));
        MIVAK_TRY(Peer peer, load_peer(connection, *context.actor_name));
        context.peer = std::move(peer);
    }
    MIVAK_TRY_STATUS(check_session_conflicts(context));
    return Actor{context.db_path,       *context.store,     *context.peer, *context.actor_name,
                 context.message_id, *context.actor_source};
}

}  // namespace mivak
