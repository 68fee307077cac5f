// Runs a piece of a test in a forked child whose private mount namespace shows fakes of fixed
// program paths (such as /usr/bin/ssh or /usr/bin/nmcli), so that code which only runs those
// paths can be driven without touching the machine's own copies.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace mivak::test {

// What `body` returned in the child, where `folder` shows the programs of `fakes` over its own
// (a read-only overlay); nothing when no mount namespace can be made here (the caller skips).
// A child that failed otherwise returns a text saying so.
inline std::optional<std::string> with_programs_replaced(const std::string& folder, const std::string& fakes,
                                                         const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string answer;
        if (::unshare(CLONE_NEWNS) != 0)
            answer = "\x01no namespace";
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("overlay", folder.c_str(), "overlay", MS_RDONLY,
                         ("lowerdir=" + fakes + ":" + folder).c_str()) != 0)
            answer = std::string("mount failed: ") + std::strerror(errno);
        else
            answer = body();
        for (std::size_t at = 0; at < answer.size();) {
            ssize_t written = ::write(fds[1], answer.data() + at, answer.size() - at);
            if (written <= 0) break;
            at += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "\x01no namespace") return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + answer;
    return answer;
}

}  // namespace mivak::test
