// The identity of an app-server socket: taken from one status read, equal only for the same
// listener, with paths compared component by component.
#include "adapters/codex/bound_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "../os/temp_dir.hpp"
#include "os/unix/unique_fd.hpp"

namespace mivak {
namespace {

// Binds and listens on a Unix socket at the given path. The zero-initialised address supplies the
// terminating NUL that memcpy does not copy, so the path must be shorter than sun_path. Failures
// are EXPECTs, so the test goes on with whatever socket results.
UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

// Turns a status into "ok" or its error code, so failures compare as plain strings.
std::string outcome(const Status& status) { return status.ok() ? "ok" : std::string(error_code(status.error())); }

// A status read through a symlink keeps the path it was given but records the target's inode,
// which is why the link and the direct read share an inode.
TEST(BoundSocketTest, IdentityFollowsLinksAndNoticesAReplacedSocket) {
    test::TempDir dir;
    std::string path = dir.file("app.sock");
    auto listener = listen_at(path);
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
    std::ofstream(dir.file("regular")) << "x";

    auto bound = stat_owned_socket(path);
    ASSERT_TRUE(bound.ok());
    EXPECT_EQ(bound->path, path);
    auto through_link = stat_owned_socket(dir.file("link"));
    ASSERT_TRUE(through_link.ok());
    EXPECT_EQ(through_link->path, dir.file("link"));
    EXPECT_EQ(through_link->inode, bound->inode);
    EXPECT_EQ(outcome(check_server_socket_unchanged(*bound)), "ok");

    struct Case {
        std::string path;
        const char* code;
    };
    const Case cases[] = {
        {dir.file("regular"), "recipient_socket_unavailable"},
        {dir.path(), "recipient_socket_unavailable"},
        {dir.file("missing"), "file_not_found"},
    };
    for (const auto& c : cases) {
        auto read = stat_owned_socket(c.path);
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(error_code(read.error()), c.code) << c.path;
    }

    // Closing the listener leaves its socket file behind. The path must be unlinked before a new
    // listener can bind there, and the new listener then has a different identity.
    listener.reset();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto replacement = listen_at(path);
    EXPECT_EQ(outcome(check_server_socket_unchanged(*bound)), "codex_server_socket_changed");
    // With the socket file gone, the check reports the missing file rather than a changed socket.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(outcome(check_server_socket_unchanged(*bound)), "file_not_found");
}

// Two identities are equal only when every number matches and the paths name the same components.
// Repeated slashes, a trailing slash and a "." component in the middle are ignored, but ".." is
// not resolved and relative differs from absolute.
TEST(BoundSocketTest, EqualityComparesNumbersAndPathComponents) {
    // The four numbers fill the numeric fields in declaration order; only inode and changed_nanos
    // are varied below.
    BoundSocket base{"/run/app/app.sock", 1, 2, 3, 4};
    auto with_path = [&](const char* path) {
        BoundSocket copy = base;
        copy.path = path;
        return copy;
    };
    BoundSocket other_nanos = base;
    other_nanos.changed_nanos = 5;
    BoundSocket other_inode = base;
    other_inode.inode = 9;
    struct Case {
        BoundSocket other;
        bool equal;
    };
    const Case cases[] = {
        {base, true},
        {with_path("/run//app/app.sock"), true},
        {with_path("/run/app/app.sock/"), true},
        {with_path("/run/./app/app.sock"), true},
        {with_path("/run/tmp/../app/app.sock"), false},
        {with_path("run/app/app.sock"), false},
        {with_path("/run/app/other.sock"), false},
        {other_nanos, false},
        {other_inode, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bound_socket_eq(base, c.other), c.equal) << c.other.path;
    // A leading "./" is kept as a component, so "./a//b/" matches "./a/./b" but "./a" does not
    // match "a", even though "/run/./app" matches "/run/app" above.
    EXPECT_TRUE(socket_paths_equal("./a//b/", "./a/./b"));
    EXPECT_FALSE(socket_paths_equal("./a", "a"));
}

}  // namespace
}  // namespace mivak
