// Small pieces the route, fetch and Tailscale tests share: a pinned device and a bound socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "catalog/records.hpp"

namespace mivak::test {

inline TrustedDevice sample_trusted_device(std::uint16_t port = 22) {
    TrustedDevice device;
    device.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    device.mailbox_id = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
    device.generation = "1b9e6679-7425-40de-944b-e07fc1f90ae7";
    device.sender = "hub";
    device.ssh_user = "alice";
    device.ssh_port = port;
    device.identity_file = "/home/alice/.ssh/id_ed25519";
    device.known_hosts_file = "/home/alice/.config/mivak/known_hosts";
    return device;
}

// Leaves a Unix socket file at `path` that nobody listens on.
inline std::string make_unix_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
    return path;
}

}  // namespace mivak::test
