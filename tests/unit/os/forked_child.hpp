// Runs a piece of a test in a forked child, for what a test must not do to its own process:
// drop its privileges, or enter a namespace of its own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace mivak::test {

// The user that root's tests drop to ("nobody").
constexpr uid_t unprivileged_id = 65534;

// What `body` returned in a forked child, or a text saying how the child failed.
inline std::string in_forked_child(const std::function<std::string()>& body) {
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
        std::string answer = body();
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + answer;
    return answer;
}

// What `body` returned in a forked child that runs as the unprivileged user with no
// supplementary groups: root ignores permission bits, that user does not.
inline std::string as_unprivileged_user(const std::function<std::string()>& body) {
    return in_forked_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0)
            return std::string("cannot drop privileges: ") + std::strerror(errno);
        return body();
    });
}

}  // namespace mivak::test
