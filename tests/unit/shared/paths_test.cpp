/*
 * Tests path helpers against the real file system and environment. The home and data-home lookups
 * read variables that ScopedEnv sets and restores. TempDir gives each test a fresh, fully resolved
 * directory in which symbolic links are built, so normalize_path, which follows links, can be told
 * apart from lexical_normalize_path, which keeps them as written.
 */
#include "paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mivak {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The previous value is saved only if the variable was set, so the destructor unsets a
    // variable that did not exist before; a null value unsets it for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Keeps the caller's pointer without copying, so the name must outlive the object; the tests
    // pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "mivak-paths-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        // Resolved once so that expectations built from path() match normalize_path results even
        // when the temporary directory itself is reached through a link.
        path_ = fs::canonical(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(PathsTest, HomeDirFollowsHome) {
    {
        // An empty HOME yields "/", while a relative HOME is returned unchanged.
        ScopedEnv home("HOME", "");
        EXPECT_EQ(home_dir(), "/");
    }
    ScopedEnv home("HOME", "relative/home");
    EXPECT_EQ(home_dir(), "relative/home");
}

// The tilde is expanded only as the whole first component; repeated slashes and "." after it
// collapse, and "~x" or a later "~" stay literal.
TEST(PathsTest, ExpandTildeWorksOnComponents) {
    ScopedEnv home("HOME", "/h");
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"~", "/h"}, {"~/", "/h"}, {"~//", "/h"}, {"~/x", "/h/x"}, {"~//x", "/h/x"},
        {"~/./x", "/h/x"}, {"~x", "~x"}, {"a/~", "a/~"}, {"/abs", "/abs"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.out) << c.in;
}

TEST(PathsTest, NormalizePathIsLexicalWhereNothingExists) {
    TempDir dir;
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(normalize_path("a/./b/../c"), dir.path() / "a/c");
    fs::current_path(old);
    EXPECT_EQ(normalize_path("/"), "/");
    // ".." at the root stays at the root, and a path that does not exist is cleaned lexically,
    // dropping doubled and trailing slashes.
    EXPECT_EQ(normalize_path("/.."), "/");
    EXPECT_EQ(normalize_path("/nonexistent-mivak//x/"), "/nonexistent-mivak/x");
}

TEST(PathsTest, NormalizePathResolvesLinksAndKeepsTheMissingTail) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink("real", dir.path() / "rel");
    fs::create_directory_symlink("t", dir.path() / "dangling");
    EXPECT_EQ(normalize_path(dir.path() / "rel/missing/y"), dir.path() / "real/missing/y");
    // A relative target that does not exist still replaces the link, and the tail follows it.
    EXPECT_EQ(normalize_path(dir.path() / "dangling/x"), dir.path() / "t/x");
    // ".." after a link applies to the link's target, not to the written path.
    fs::create_directories(dir.path() / "deep/inner");
    fs::create_directory_symlink(dir.path() / "deep/inner", dir.path() / "in");
    // in points at deep/inner, so ".." leads to deep and the result is deep/z, not a sibling of
    // in.
    EXPECT_EQ(normalize_path(dir.path() / "in/../z"), dir.path() / "deep/z");
}

TEST(PathsTest, LexicalNormalizationKeepsLinksAsWritten) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(lexical_normalize_path(dir.path() / "link/./x/"), dir.path() / "link/x");
    EXPECT_EQ(lexical_normalize_path(dir.path() / "link/../y"), dir.path() / "y");
    // The leading double slash collapses to one and ".." above the root is dropped, giving /b.
    EXPECT_EQ(lexical_normalize_path("//a/../../b"), "/b");
    fs::path old = fs::current_path();
    fs::current_path(dir.path() / "link");
    EXPECT_EQ(lexical_normalize_path("a/./b/.."), fs::current_path() / "a");
    fs::current_path(old);
}

TEST(PathsTest, LinkLoopsEndWithoutError) {
    TempDir dir;
    fs::create_symlink(dir.path() / "b", dir.path() / "a");
    fs::create_symlink(dir.path() / "a", dir.path() / "b");
    fs::path result = normalize_path(dir.path() / "a");
    // The two links point at each other; either name is accepted, as long as the call returns.
    EXPECT_TRUE(result == dir.path() / "a" || result == dir.path() / "b") << result;
}

TEST(PathsTest, DataHomeDir) {
    ScopedEnv home("HOME", "/h");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "");
        // An empty XDG_DATA_HOME falls back to HOME plus .local/share; a relative one is used as
        // given.
        EXPECT_EQ(data_home_dir(), "/h/.local/share");
    }
    ScopedEnv xdg("XDG_DATA_HOME", "rel/data");
    EXPECT_EQ(data_home_dir(), "rel/data");
}

TEST(PathsTest, CanonicalWorkspace) {
    TempDir dir;
    fs::create_directory(dir.path() / "ws");
    fs::create_directory_symlink(dir.path() / "ws", dir.path() / "link");
    std::ofstream(dir.path() / "file") << "x";
    // Both the link and the trailing "." resolve, giving the real ws directory.
    auto ok = canonical_workspace((dir.path() / "link/.").string());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (dir.path() / "ws").string());
    auto file = canonical_workspace((dir.path() / "file").string());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(error_code(file.error()), "workspace_must_be_a_directory");
    auto missing = canonical_workspace((dir.path() / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(error_code(missing.error()), "file_not_found");
}

}  // namespace
}  // namespace mivak
