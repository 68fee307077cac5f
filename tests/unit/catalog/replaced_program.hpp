// Runs a piece of a test in a forked child whose private mount namespace shows fakes of fixed
// program paths (such as /usr/bin/ssh or /usr/bin/nmcli), so that code which only runs those
// paths can be driven without touching the machine's own copies.
#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "../os/forked_child.hpp"

namespace mivak::test {

// What `body` returned in the child, where `folder` shows the programs of `fakes` over its own
// (a read-only overlay); nothing when a user other than root may not make a mount namespace (the
// caller skips). A child that failed otherwise, even to make the namespace as root, returns a text
// saying so.
inline std::optional<std::string> with_programs_replaced(const std::string& folder, const std::string& fakes,
                                                         const std::function<std::string()>& body) {
    std::string answer = in_forked_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0)
            return errno == EPERM && ::geteuid() != 0 ? "\x01no namespace"
                                                       : std::string("unshare failed: ") + std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("overlay", folder.c_str(), "overlay", MS_RDONLY, ("lowerdir=" + fakes + ":" + folder).c_str()) != 0)
            return std::string("mount failed: ") + std::strerror(errno);
        return body();
    });
    if (answer == "\x01no namespace") return std::nullopt;
    return answer;
}

}  // namespace mivak::test
