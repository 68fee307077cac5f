#include "catalog/trust/trust_selection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>

#include "catalog/discover/mdns/mdns_source.hpp"
#include "catalog/discover/pinned/pinned_source.hpp"
#include "catalog/discover/tailscale/tailscale_source.hpp"
#include "catalog/private_file.hpp"
#include "catalog/text_rules.hpp"

namespace mivak {

namespace {

constexpr std::size_t trusted_device_limit = 16;
constexpr std::size_t ssh_user_limit = 64;

CodedError invalid_trust() { return CodedError::code("catalog_invalid_trust"); }

// Bytes ssh would not take literally in -i or UserKnownHostsFile: it splits the latter at
// blanks and expands "%" tokens and "${VAR}" in both, so the file checked here would not be the
// file it reads.
bool is_unsafe_ssh_path_byte(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '%' || c == '$' || c == '"' || c == '\'';
}

// An absolute path to a regular file (not a symbolic link) of the real user that neither group
// nor others may write.
Status check_ssh_file(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return CodedError::last_io();
    bool usable = path.front() == '/' &&
                  std::none_of(path.begin(), path.end(), [](char c) { return is_unsafe_ssh_path_byte(c); }) &&
                  S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 022) == 0;
    if (!usable) return CodedError::code("catalog_invalid_ssh_file");
    return {};
}

// `earlier`: the devices before this one in the file.
Status vet_trusted_device(const TrustedDevice& device, std::span<const TrustedDevice> earlier) {
    MIVAK_TRY_STATUS(require_canonical_uuid(device.device_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(device.mailbox_id));
    MIVAK_TRY_STATUS(require_canonical_uuid(device.generation));
    MIVAK_TRY_STATUS(check_catalog_peer_name(device.sender));
    if (device.tailscale_peer_id) {
        if (!is_valid_catalog_name(device.tailscale_peer_id)) return invalid_trust();
        for (const auto& other : earlier)
            if (other.tailscale_peer_id == device.tailscale_peer_id) return invalid_trust();
    }
    if (device.ssh_address && !parse_pinned_address(*device.ssh_address))
        return CodedError::code("catalog_invalid_ssh_address");
    for (const auto& other : earlier)
        if (other.device_id == device.device_id) return invalid_trust();
    if (device.ssh_port == 0) return invalid_trust();
    if (device.ssh_user.size() > ssh_user_limit || !is_valid_catalog_name(device.ssh_user)) return invalid_trust();
    MIVAK_TRY_STATUS(check_ssh_file(device.identity_file));
    return check_ssh_file(device.known_hosts_file);
}

Result<std::unique_ptr<DiscoverySource>> choose_source(const cli::Browse& arguments) {
    const std::string interface = arguments.interface.value_or("");
    if (arguments.via == "ssh") {
        if (arguments.interface) return CodedError::code("catalog_ssh_omit_interface");
        return std::unique_ptr<DiscoverySource>(std::make_unique<PinnedSource>());
    }
    if (arguments.via == "tailscale") {
        if (arguments.interface) return CodedError::code("catalog_tailscale_omit_interface");
        return std::unique_ptr<DiscoverySource>(
            std::make_unique<TailscaleSource>(arguments.tailscale_binary, arguments.tailscale_socket));
    }
    if (arguments.via == "bluetooth")
        return std::unique_ptr<DiscoverySource>(std::make_unique<BluetoothSource>(interface, arguments.seconds));
    return std::unique_ptr<DiscoverySource>(std::make_unique<LanSource>(interface, arguments.seconds));
}

// A current profile whose identifier (for a UUID text) or display name (any other text) is the
// text, compared byte for byte.
bool profile_matches(const Profile& profile, const std::string& text, bool text_is_uuid) {
    if (profile.binding_state != "current") return false;
    return text_is_uuid ? profile.profile_id == text : profile.display_name == text;
}

}  // namespace

Status vet_trusted_devices(const Trust& trust) {
    if (trust.schema_version != 1 || trust.devices.size() > trusted_device_limit) return invalid_trust();
    std::span<const TrustedDevice> devices(trust.devices);
    for (std::size_t index = 0; index < devices.size(); ++index)
        MIVAK_TRY_STATUS(vet_trusted_device(devices[index], devices.first(index)));
    return {};
}

Result<DiscoverySnapshot> run_catalog_discover(const cli::Browse& arguments) {
    MIVAK_TRY(UniqueFd file, open_private_file(arguments.trust));
    MIVAK_TRY(std::string text, read_private_file(std::move(file)));
    MIVAK_TRY(Trust trust, read_trust_json(text));
    MIVAK_TRY_STATUS(vet_trusted_devices(trust));
    MIVAK_TRY(std::unique_ptr<DiscoverySource> source, choose_source(arguments));
    return source->discover(std::move(trust.devices));
}

Result<SelectedProfile> select_profile(DiscoverySnapshot snapshot, const std::string& text) {
    // Only a UUID in its canonical form, byte for byte, names a profile identifier.
    const bool text_is_uuid = require_canonical_uuid(text).ok();
    std::optional<SelectedProfile> selected;
    for (auto& reachable : snapshot.reachable) {
        for (const auto& profile : reachable.directory.profiles) {
            if (!profile_matches(profile, text, text_is_uuid)) continue;
            if (selected) return CodedError::code("catalog_ambiguous_profile");
            selected = SelectedProfile{reachable.device,
                                       ProfileBinding{profile.profile_id, profile.binding_id, profile.peer_name},
                                       reachable.route};
        }
    }
    if (!selected) return CodedError::code("catalog_profile_unavailable");
    return std::move(*selected);
}

}  // namespace mivak
