/*
 * Tests the catalogue config file: how the lock path and directory are derived, the writer lock
 * and the modes it creates, atomic saving with size and encoding limits, the order of checks on
 * load, and the mailbox stamp. Each CatalogFiles test gets a fresh mkdtemp directory holding a
 * 0600 mailbox file. sample() stamps that file, so a catalogue built from it loads only while the
 * same file stays in place. save_and_load takes the writer lock, saves, then loads, and reports
 * the first failing step as one string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalog/catalog_file.hpp"
#include "catalog/config_lock.hpp"

namespace mivak {
namespace {

namespace fs = std::filesystem;

// This overload and the template below turn a Status or Result<T> into "ok" or the displayed
// error, so case tables compare strings.
std::string code_of(const Status& status) { return status.ok() ? "ok" : display(status.error()); }

template <typename T>
std::string code_of(const Result<T>& result) {
    return result.ok() ? "ok" : display(result.error());
}

mode_t mode_of(const fs::path& path) {
    // lstat reports a symlink's own mode; the zeroed struct makes a failed call read as mode 0,
    // and 07777 drops the file-type bits.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class CatalogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so `pattern` then names the created directory.
        std::string pattern = (fs::temp_directory_path() / "mivak-catalog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(mailbox()) << "mailbox";
        ::chmod(mailbox().c_str(), 0600);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path mailbox() const { return dir_ / "mail.sqlite3"; }
    // The cfg directory does not exist yet; lock_catalog_config is expected to create it.
    fs::path config() const { return dir_ / "cfg" / "catalog.json"; }

    Catalog sample() const {
        Catalog catalog;
        catalog.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        catalog.device_name = "desk";
        catalog.mailbox_id = "0b9e6679-7425-40de-944b-e07fc1f90ae7";
        catalog.generation = "1b9e6679-7425-40de-944b-e07fc1f90ae7";
        catalog.database = mailbox().native();
        // The stamp is taken from the mailbox as it is now; replacing the file later makes loads
        // fail.
        catalog.database_stamp = *stamp_mailbox_file(mailbox());
        catalog.sender = Peer{"hub", "pull-agent", {}, {}, {}, {}, {}, Delivery::pull};
        for (int i = 0; i < 2; ++i) {
            std::string suffix = std::to_string(i);
            catalog.profiles.push_back(Published{"3b9e6679-7425-40de-944b-e07fc1f90ae" + suffix, "Name " + suffix,
                                                 "role", "4b9e6679-7425-40de-944b-e07fc1f90ae" + suffix,
                                                 Peer{"bob", "claude", "s", "/w", {}, {}, {}, Delivery::native}});
        }
        return catalog;
    }

    // Saves the catalogue (creating the directory under the writer lock) and loads it back.
    std::string save_and_load(const Catalog& catalog) {
        // The lock lives until the function returns, so both save and load run under it.
        auto lock = lock_catalog_config(config());
        if (!lock.ok()) return "lock: " + code_of(lock);
        Status saved = save_catalog(config(), catalog);
        if (!saved.ok()) return "save: " + code_of(saved);
        return code_of(load_catalog(config()));
    }

    fs::path dir_;
};

// The lock path swaps the last extension for .lock or appends .lock when there is none; a leading
// dot does not count as an extension (.catalog gives .catalog.lock).
TEST(CatalogConfigNames, LockFileAndDirectory) {
    struct Case {
        const char* config;
        const char* lock;
    } cases[] = {
        {"/home/u/cfg/catalog.json", "/home/u/cfg/catalog.lock"},
        {"/home/u/cfg/catalog", "/home/u/cfg/catalog.lock"},
        {"/home/u/cfg/a.b.json", "/home/u/cfg/a.b.lock"},
        {"/home/u/cfg/catalog.lock", "/home/u/cfg/catalog.lock.lock"},
        {"/home/u/cfg/.catalog", "/home/u/cfg/.catalog.lock"},
        {"catalog.json", "catalog.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_lock_path(c.config), c.lock) << c.config;

    EXPECT_EQ(*catalog_config_directory("catalog.json"), ".");
    EXPECT_EQ(*catalog_config_directory("/etc/catalog.json"), "/etc");
    EXPECT_EQ(*catalog_config_directory("/catalog.json"), "/");
    // "", "/" and "//" have no file-name part, so there is no directory to derive.
    for (const char* none : {"", "/", "//"})
        EXPECT_EQ(code_of(catalog_config_directory(none)), "catalog_config_requires_directory") << none;
}

TEST_F(CatalogFiles, WriterLockNeverWaitsAndMakesPrivateDirectories) {
    // With umask 002, new directories would be group-writable; the 0700 and 0600 checks show the
    // lock sets modes itself. The umask is restored before any assertion can return.
    mode_t previous = ::umask(002);
    fs::path nested = dir_ / "a" / "b" / "catalog.json";
    auto first = lock_catalog_config(nested);
    ::umask(previous);
    ASSERT_TRUE(first.ok()) << code_of(first);
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b" / "catalog.lock"), 0600u);
    // A second lock attempt fails at once with catalog_writer_active instead of blocking; after
    // reset() releases the first, locking succeeds again.
    EXPECT_EQ(code_of(lock_catalog_config(nested)), "catalog_writer_active");
    first->reset();
    EXPECT_EQ(code_of(lock_catalog_config(nested)), "ok");

    // An existing directory is left as it is, and one writable by the group is refused
    // before any lock file is made.
    fs::create_directory(dir_ / "shared");
    ::chmod((dir_ / "shared").c_str(), 0775);
    EXPECT_EQ(code_of(lock_catalog_config(dir_ / "shared" / "catalog.json")), "catalog_directory_not_owned");
    EXPECT_FALSE(fs::exists(dir_ / "shared" / "catalog.lock"));
    EXPECT_EQ(mode_of(dir_ / "shared"), 0775u);

    std::ofstream(dir_ / "open.lock") << "";
    ::chmod((dir_ / "open.lock").c_str(), 0644);
    // An existing lock file that others can read, or one that is a FIFO, is refused; a symlinked
    // one fails with the generic os_error instead.
    EXPECT_EQ(code_of(lock_catalog_config(dir_ / "open.json")), "catalog_invalid_lock");
    ::mkfifo((dir_ / "fifo.lock").c_str(), 0600);
    EXPECT_EQ(code_of(lock_catalog_config(dir_ / "fifo.json")), "catalog_invalid_lock");
    fs::create_symlink(dir_ / "a" / "b" / "catalog.lock", dir_ / "link.lock");
    EXPECT_EQ(code_of(lock_catalog_config(dir_ / "link.json")), "os_error");
}

TEST_F(CatalogFiles, SaveReplacesAtomicallyAndLoadReadsTheSameCatalog) {
    ASSERT_EQ(save_and_load(sample()), "ok");
    EXPECT_EQ(*load_catalog(config()), sample());
    EXPECT_EQ(mode_of(config()), 0600u);
    std::string text = bytes_of(config());
    EXPECT_EQ(text.back(), '}');
    // Only the config and its lock remain after a save, so no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(config().parent_path()))
        EXPECT_TRUE(entry.path().filename() == "catalog.json" || entry.path().filename() == "catalog.lock")
            << entry.path();

    Catalog huge = sample();
    // A 270000-byte role pushes the file over its size limit; the unchanged bytes show a failed
    // save leaves the old file in place.
    huge.profiles[0].role = std::string(270000, 'r');
    EXPECT_EQ(code_of(save_catalog(config(), huge)), "catalog_config_too_large");
    EXPECT_EQ(bytes_of(config()), text);
    Catalog not_utf8 = sample();
    // 0xFF is not valid UTF-8, so JSON encoding fails and again nothing is written.
    not_utf8.database = "/tmp/\xFF";
    EXPECT_EQ(code_of(save_catalog(config(), not_utf8)), "invalid_json");
    EXPECT_EQ(bytes_of(config()), text);
}

// save_and_load prefixes lock and save failures, so a bare code here means saving accepted the
// change and loading rejected it.
TEST_F(CatalogFiles, LoadChecksValuesInOrder) {
    struct Case {
        std::function<void(Catalog&)> change;
        const char* code;
    } cases[] = {
        {[](Catalog& c) { c.schema_version = 2; }, "catalog_invalid_config"},
        {[](Catalog& c) { c.ssh_port = 0; }, "catalog_invalid_config"},
        {[](Catalog& c) { c.database = "mail.sqlite3"; }, "catalog_invalid_config"},
        {[](Catalog& c) {
             while (c.profiles.size() < 65) c.profiles.push_back(c.profiles[0]);
         },
         "catalog_invalid_config"},
        {[](Catalog& c) { c.device_id = "device"; }, "invalid_uuid"},
        {[](Catalog& c) { c.generation = "1B9E6679-7425-40DE-944B-E07FC1F90AE7"; },
         "catalog_requires_canonical_uuid"},
        {[](Catalog& c) { c.device_name = std::string(129, 'd'); }, "catalog_invalid_text"},
        {[](Catalog& c) { c.database_stamp.inode += 1; }, "catalog_mailbox_replaced"},
        {[](Catalog& c) { c.sender.name = "Hub"; }, "invalid_peer_name"},
        {[](Catalog& c) { c.profiles[1].binding_id = "{" + c.profiles[1].binding_id + "}"; },
         "catalog_requires_canonical_uuid"},
        {[](Catalog& c) { c.profiles[0].role = ""; }, "catalog_invalid_text"},
        {[](Catalog& c) { c.profiles[1].peer.name = "-bob"; }, "invalid_peer_name"},
        // The first profile's own checks come before the duplicate is seen.
        {[](Catalog& c) {
             c.profiles[1].profile_id = c.profiles[0].profile_id;
             c.profiles[1].display_name = "";
         },
         "catalog_invalid_text"},
        {[](Catalog& c) { c.profiles[1].profile_id = c.profiles[0].profile_id; }, "catalog_duplicate_profile"},
    };
    for (const auto& c : cases) {
        Catalog catalog = sample();
        c.change(catalog);
        EXPECT_EQ(save_and_load(catalog), c.code);
    }
}

TEST_F(CatalogFiles, MailboxStampFollowsNoLink) {
    ASSERT_EQ(save_and_load(sample()), "ok");
    // Copied aside and moved back: a new inode.
    fs::copy_file(mailbox(), dir_ / "copy");
    // Copying aside and renaming back keeps the contents but gives a new inode, which the stamp
    // catches.
    fs::rename(dir_ / "copy", mailbox());
    EXPECT_EQ(code_of(load_catalog(config())), "catalog_mailbox_replaced");

    fs::rename(mailbox(), dir_ / "real.sqlite3");
    // A symlink to the real file is refused by both load and stamp, so the path itself must be a
    // regular file; a directory is refused the same way.
    fs::create_symlink(dir_ / "real.sqlite3", mailbox());
    EXPECT_EQ(code_of(load_catalog(config())), "catalog_mailbox_not_owned_file");
    EXPECT_EQ(code_of(stamp_mailbox_file(mailbox())), "catalog_mailbox_not_owned_file");
    EXPECT_EQ(code_of(stamp_mailbox_file(dir_)), "catalog_mailbox_not_owned_file");
    EXPECT_EQ(code_of(stamp_mailbox_file(dir_ / "missing")), "file_not_found");
}

}  // namespace
}  // namespace mivak
