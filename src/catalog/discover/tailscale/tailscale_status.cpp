/*
 * Reads the local Tailscale node's status. It first requires the client binary and the daemon
 * socket to be owned by root or the current user and to sit in directories nobody else may write;
 * then it runs the client under a time limit and judges the JSON output. The output must carry the
 * supported version prefix, a "Running" backend, an online self node with a valid ID, and at most
 * 64 peers. Each peer needs a valid ID, an Online flag and an address list. The result maps each
 * peer ID to its single shared-range IPv4 address, which is kept only while the peer is online.
 */
#include "catalog/discover/tailscale/tailscale_status.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "catalog/bounded_command.hpp"
#include "catalog/discover/tailscale/tailscale_status_json.hpp"
#include "catalog/text_rules.hpp"
#include "json_strict.hpp"
#include "text.hpp"

namespace mivak {

namespace {

constexpr std::string_view supported_version_prefix = "1.102.";
constexpr std::size_t peer_limit = 64;
constexpr std::chrono::seconds status_timeout{3};

// Only root and the running user are accepted as owners; any other owner could change the entry.
bool is_trusted_owner(uid_t owner) { return owner == 0 || owner == ::getuid(); }

bool is_absolute_utf8_path(const std::string& path) { return path.starts_with('/') && is_valid_utf8(path); }

bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// The directory that holds `path` (an absolute path), with links followed, must belong to root
// or the user and be writable by nobody else, so that no one else can replace the entry.
bool in_guarded_directory(const std::string& path) {
    // For "/usr/bin/tailscale" the slash is at 8 and the parent is "/usr/bin"; for "/tailscale"
    // the slash is at 0 and the parent is "/". Both callers check first that the path is absolute,
    // so a slash is always found.
    std::size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    // stat follows links, so a parent reached through a symlink is judged by its target.
    struct stat status {};
    return ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && is_trusted_owner(status.st_uid) &&
           !writable_by_others(status.st_mode);
}

bool is_trusted_binary(const std::string& path) {
    struct stat status {};
    // lstat judges the entry itself, so a symlink is not a regular file and is refused.
    if (!is_absolute_utf8_path(path) || ::lstat(path.c_str(), &status) != 0) return false;
    // At least one execute bit must be set.
    return S_ISREG(status.st_mode) && is_trusted_owner(status.st_uid) && (status.st_mode & 0111) != 0 &&
           !writable_by_others(status.st_mode) && in_guarded_directory(path);
}

bool is_trusted_socket(const std::string& path) {
    struct stat status {};
    if (!is_absolute_utf8_path(path) || ::lstat(path.c_str(), &status) != 0) return false;
    // A socket gets no writable-by-others test of its own; only its directory is guarded.
    return S_ISSOCK(status.st_mode) && is_trusted_owner(status.st_uid) && in_guarded_directory(path);
}

// Returns null both when the value is not an object and when the key is absent, so callers test a
// single pointer.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> valid_id(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // Only string values reach the catalogue name rule, and its optional result is returned as it
    // is.
    return is_valid_catalog_name(value->get<std::string>());
}

CodedError invalid_status() { return CodedError::code("catalog_tailscale_invalid_status"); }

// The peer's IPv4 address in 100.64.0.0/10, if it lists one; IPv6 addresses are skipped.
Result<std::optional<std::uint32_t>> peer_ipv4(const Json& addresses) {
    std::optional<std::uint32_t> found;
    for (const Json& entry : addresses) {
        if (!entry.is_string()) return invalid_status();
        const std::string& text = entry.get_ref<const std::string&>();
        // inet_pton would read only up to a NUL byte and ignore what follows.
        if (text.find('\0') != std::string::npos) return invalid_status();
        in_addr v4{};
        in6_addr v6{};
        // IPv6 is tried first, so an address such as "fd7a::1" is skipped; text that is neither
        // form makes the status invalid.
        if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) continue;
        if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return invalid_status();
        std::uint32_t address = ntohl(v4.s_addr);
        bool in_shared_range = (address & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
        // A second shared-range IPv4 address makes the status invalid, so each peer has at most
        // one.
        if (!in_shared_range || found) return invalid_status();
        found = address;
    }
    return found;
}

Status add_peer(const Json& peer, TailscaleStatus& status) {
    std::optional<std::string> id = valid_id(member(peer, "ID"));
    const Json* online = member(peer, "Online");
    const Json* addresses = member(peer, "TailscaleIPs");
    if (!id || online == nullptr || !online->is_boolean() || addresses == nullptr || !addresses->is_array())
        return invalid_status();
    // The addresses are checked even for an offline peer, so a malformed list fails in either
    // case.
    MIVAK_TRY(std::optional<std::uint32_t> address, peer_ipv4(*addresses));
    if (*id == status.self_id) return invalid_status();
    // An offline peer keeps its entry but loses its address, which fetch_pinned_peer treats as
    // unavailable.
    if (!online->get<bool>()) address.reset();
    // emplace does nothing for an ID already present, so a repeated peer ID is rejected.
    if (!status.peers.emplace(*id, address).second) return invalid_status();
    return {};
}

}  // namespace

Result<TailscaleStatus> parse_tailscale_status(std::string_view output) {
    Result<Json> parsed = parse_json_without_duplicates(output);
    // Any parse failure is reported as an invalid status rather than as its own error.
    if (!parsed) return invalid_status();
    const Json& document = *parsed;

    const Json* version = member(document, "Version");
    if (version == nullptr || !version->is_string() ||
        !version->get_ref<const std::string&>().starts_with(supported_version_prefix))
        return CodedError::code("catalog_tailscale_unsupported_version");
    const Json* backend_state = member(document, "BackendState");
    if (backend_state == nullptr || !backend_state->is_string() || *backend_state != "Running")
        return CodedError::code("catalog_tailscale_unavailable");
    const Json* self = member(document, "Self");
    const Json* self_online = self == nullptr ? nullptr : member(*self, "Online");
    if (self_online == nullptr || !self_online->is_boolean() || !self_online->get<bool>())
        return CodedError::code("catalog_tailscale_unavailable");
    // self cannot be null here, since self_online could only be found through it.
    std::optional<std::string> self_id = valid_id(member(*self, "ID"));
    if (!self_id) return invalid_status();
    const Json* peers = member(document, "Peer");
    // Peer must be an object; more than peer_limit entries are refused before any entry is read.
    if (peers == nullptr || !peers->is_object() || peers->size() > peer_limit) return invalid_status();

    TailscaleStatus status{*self_id, {}};
    // The first bad peer ends parsing, and no partial status is returned.
    for (const Json& peer : *peers) MIVAK_TRY_STATUS(add_peer(peer, status));
    return status;
}

Status check_tailscale_paths(const std::string& binary, const std::string& socket) {
    if (!is_trusted_binary(binary)) return CodedError::code("catalog_tailscale_invalid_binary");
    if (!is_trusted_socket(socket)) return CodedError::code("catalog_tailscale_invalid_socket");
    return {};
}

Result<TailscaleStatus> read_tailscale_status(const std::string& binary, const std::string& socket) {
    MIVAK_TRY_STATUS(check_tailscale_paths(binary, socket));
    std::vector<std::string> command{binary, "--socket=" + socket, "status", "--json"};
    Result<std::string> output = run_bounded_command(command, status_timeout);
    if (!output) {
        // A stop during the command keeps the interrupted error, so discovery ends; every other
        // failure means the daemon is unavailable.
        if (output.error().is_interrupted()) return std::move(output).error();
        return CodedError::code("catalog_tailscale_unavailable");
    }
    return parse_tailscale_status(*output);
}

}  // namespace mivak
