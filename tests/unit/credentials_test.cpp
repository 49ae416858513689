// The credential migration of Config::load and the connect-time credential messages, against a
// real Secret Service (gnome-keyring on a private bus), a bus without provider and no bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <sstream>
#include <string>

#include "quorvane/core/config.hpp"
#include "quorvane/core/credentials.hpp"
#include "support/keyring_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::KeyringFixture;
using test::TempDir;

// The comment line, the blanks and the $$ in the password are there to be traced. The password
// must reach the store unchanged, and the comment shows whether the file was regenerated from the
// parsed values or edited in place.
constexpr const char* kFileWithCredentials = R"(# my settings
[broker]
base_url = "https://dx.example"
username = "ann.trader"
password = "pa$$ word"

[account]
id = "ACC-1"
)";

// The secret stored for an entry, as libsecret's secret-tool finds it ("" when none).
std::string stored(const KeyringFixture& keyring, const std::string& user) {
    // The attribute called username holds the name of the entry, not the login: stored(keyring,
    // "username") returns "ann.trader" after a migration and stored(keyring, "password") returns
    // the password. A failed lookup and an empty secret both give "", so tests for absence count
    // items with items_for instead.
    auto lookup = keyring.secret_tool({"lookup", "service", "quorvane", "username", user, "target", "default"});
    return lookup.status == 0 ? lookup.out : "";
}

// How many items of the service carry this entry user.
int items_for(const KeyringFixture& keyring, const std::string& user) {
    // The target attribute is left out of this search on purpose of breadth: an item filed under
    // another target is counted too, so a duplicate can't hide behind a different attribute.
    auto search = keyring.secret_tool({"search", "--all", "service", "quorvane", "username", user});
    std::istringstream lines(search.out + search.err);
    int count = 0;
    // Each item printed by secret-tool starts with its object path in brackets, so a line
    // beginning with "[/" stands for one item. rfind with position 0 is a prefix test, and the
    // bool it yields adds 0 or 1. Both output streams are joined above so that the count doesn't
    // depend on which one carries the headers.
    for (std::string line; std::getline(lines, line);) count += line.rfind("[/", 0) == 0;
    return count;
}

// Text alone can't show that a file was left alone, because a replacement may have equal content.
// A file put in place by a rename has another inode, so comparing text and inode together catches
// both a changed and a replaced file.
struct FileState {
    std::string text;
    ino_t inode = 0;
    mode_t mode = 0;
};

FileState state_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask 07777 drops the file-type bits of st_mode, which leaves a value that can be
    // compared with a plain permission such as 0640.
    return {TempDir::read(path), info.st_ino, static_cast<mode_t>(info.st_mode & 07777)};
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list. An extra name in the result reveals a temporary file left behind.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CredentialMigration, MovesBothValuesIntoTheStoreAndRewritesTheFileOnce) {
    KeyringFixture keyring;
    TempDir dir;
    auto path = dir.write("config.toml", kFileWithCredentials);
    ::chmod(path.c_str(), 0640);

    // The mode was set to 0640 just before, so that the check further down proves that the rewrite
    // carries the old file's permissions over to the new one.
    auto config = Config::load(path.string());
    ASSERT_TRUE(config) << config.error().display();
    // The values are gone from the returned configuration as well as from the file. Code that
    // needs the login has to read it from the store.
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_EQ(stored(keyring, "username"), "ann.trader");
    EXPECT_EQ(stored(keyring, "password"), "pa$$ word");

    auto after = state_of(path);
    // The new file is exactly what config_to_toml gives for the returned configuration. That is
    // why the user's comment disappears and why settings absent from the input, such as refresh_ms
    // and allow_live, now stand in the file with their values.
    EXPECT_EQ(after.text, config_to_toml(*config));
    EXPECT_THAT(after.text, Not(HasSubstr("username")));
    EXPECT_THAT(after.text, Not(HasSubstr("password")));
    EXPECT_THAT(after.text, Not(HasSubstr("# my settings")));
    EXPECT_THAT(after.text, HasSubstr("refresh_ms = 100"));
    EXPECT_THAT(after.text, HasSubstr("allow_live = false"));
    EXPECT_THAT(after.text, HasSubstr("key = \"Shift+X\""));
    EXPECT_EQ(after.mode, 0640);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.toml"});  // no temporary left

    // The rewritten file loads to the same configuration and is not written again.
    auto again = Config::load(path.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *config);
    auto untouched = state_of(path);
    EXPECT_EQ(untouched.text, after.text);
    // An equal inode shows that the second load, which found no credentials to move, did not even
    // replace the file with an identical one.
    EXPECT_EQ(untouched.inode, after.inode);
}

TEST(CredentialMigration, SecondMigrationKeepsOneItemPerEntryWithTheNewerValues) {
    KeyringFixture keyring;
    TempDir dir;
    auto first = dir.write("config.toml", kFileWithCredentials);
    ASSERT_TRUE(Config::load(first.string()));
    // Writing under the same name puts new credentials where the migrated file was, as a user
    // would who types a login into the file again. The store already holds both entries at this
    // point.
    auto second = dir.write("config.toml",
                            "[broker]\nbase_url = \"https://dx.example\"\nusername = \"bob\"\npassword = \"newer\"\n");
    ASSERT_TRUE(Config::load(second.string()));
    EXPECT_EQ(stored(keyring, "username"), "bob");
    EXPECT_EQ(stored(keyring, "password"), "newer");
    // The lookups above could succeed with an old item still lying beside the new one. A count of
    // one proves that the second migration replaced the item.
    EXPECT_EQ(items_for(keyring, "username"), 1);
    EXPECT_EQ(items_for(keyring, "password"), 1);
}

TEST(CredentialMigration, IncompleteCredentialsStoreNothingAndLeaveTheFile) {
    // Migration needs both values, and neither may be empty. The four texts are: no password, no
    // username, an empty username, an empty password.
    const char* cases[] = {
        "[broker]\nbase_url = \"u\"\nusername = \"ann\"\n",
        "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"ann\"\npassword = \"\"\n",
    };
    // One store serves all four cases, so an item wrongly saved by an early case would also make
    // the counts of the later ones fail.
    KeyringFixture keyring;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        TempDir dir;
        auto path = dir.write("config.toml", text);
        auto before = state_of(path);
        auto config = Config::load(path.string());
        ASSERT_TRUE(config) << config.error().display();
        // The lone value stays in the file but is still dropped from the loaded configuration, so
        // callers see the same absence as after a full migration.
        EXPECT_FALSE(config->broker.username);
        EXPECT_FALSE(config->broker.password);
        auto after = state_of(path);
        EXPECT_EQ(after.text, text);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(items_for(keyring, "username") + items_for(keyring, "password"), 0);
    }
}

TEST(CredentialMigration, RefusingStoreLeavesTheFileAndTheLoadSucceeds) {
    for (auto provider : {KeyringFixture::Provider::None, KeyringFixture::Provider::NoBus}) {
        // The fixture is built anew in each round and ends with it, because it decides which bus
        // the process sees: one without a provider, then none.
        KeyringFixture fixture({.provider = provider});
        TempDir dir;
        auto path = dir.write("config.toml", kFileWithCredentials);
        auto before = state_of(path);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // A store that refuses is no reason to fail the load or to print anything. Both captures
        // are ended before the first ASSERT, since an early return from the test would otherwise
        // leave the streams redirected.
        auto config = Config::load(path.string());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_FALSE(config->broker.username);
        EXPECT_FALSE(config->broker.password);
        auto after = state_of(path);
        EXPECT_EQ(after.text, kFileWithCredentials);
        EXPECT_EQ(after.inode, before.inode);
    }
}

TEST(CredentialMigration, LockedStoreWithDismissedPromptLeavesTheFile) {
    KeyringFixture keyring({.mock_prompter = true});
    keyring.lock();
    // The argument false makes the mock prompter dismiss the unlock prompt, which stands for a
    // user who cancels it. It has to be set before the load, because the prompt comes up during
    // it.
    keyring.expect_password_prompt(false);
    TempDir dir;
    auto path = dir.write("config.toml", kFileWithCredentials);
    auto config = Config::load(path.string());
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->broker.username);
    EXPECT_EQ(TempDir::read(path), kFileWithCredentials);
    // The prompter no longer waits, so the prompt did come up. Without this check the test would
    // also pass if the migration had not tried the locked store.
    EXPECT_FALSE(keyring.prompter_expecting());
}

TEST(CredentialMigration, RewriteFollowsASymbolicLink) {
    KeyringFixture keyring;
    TempDir dir;
    auto real = dir.write("real/config.toml", kFileWithCredentials);
    auto link = dir.path() / "config.toml";
    // The path given to load is the link. Renaming a new file onto that path would turn the link
    // into a regular file and leave the real one with the password in it.
    std::filesystem::create_symlink(real, link);
    auto config = Config::load(link.string());
    ASSERT_TRUE(config);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(TempDir::read(real), config_to_toml(*config));
    // The folder of the real file is checked for leftovers, because the rewrite takes effect there
    // and not in the folder of the link.
    EXPECT_EQ(folder_entries(real.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(CredentialMigration, RewriteCutShortLeavesTheFileWhole) {
    // A file-size limit makes the write of the new text fail part-way, as a full disk would.
    KeyringFixture keyring;
    TempDir dir;
    auto path = dir.write("config.toml", kFileWithCredentials);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored the write fails with an error instead, which is the path under test.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as saved, so the process may raise the
    // soft one again. 64 bytes is less than the new text needs, so writing it can't complete.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto config = Config::load(path.string());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    // Limit and signal handler are restored before the first assertion, because an ASSERT that
    // returned early would leave the later tests with a 64-byte limit.
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_FALSE(config->broker.password);
    EXPECT_EQ(TempDir::read(path), kFileWithCredentials);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.toml"});
    // The order matters: the values go to the store first, then the file is rewritten. A failure
    // between the two leaves the login in both places, and the opposite order could lose it.
    EXPECT_EQ(stored(keyring, "password"), "pa$$ word");  // stored before the rewrite
}

TEST(CredentialMessages, HintFollowsTheStoreErrorKind) {
    using Kind = StoreError::Kind;
    struct Case {
        Kind kind;
        const char* hint;
    };
    // Two kinds have a hint of their own, an absent entry and a lack of storage access. The other
    // five share the advice to check the keyring service.
    const Case cases[] = {
        {Kind::NoEntry, "No credentials saved. Open Settings and enter your broker username/password."},
        {Kind::NoStorageAccess,
         "No keyring backend available. Ensure gnome-keyring-daemon is running and the `secret-service` feature is "
         "enabled."},
        {Kind::PlatformFailure, "Check that your OS keyring service is running."},
        {Kind::BadEncoding, "Check that your OS keyring service is running."},
        {Kind::TooLong, "Check that your OS keyring service is running."},
        {Kind::Invalid, "Check that your OS keyring service is running."},
        {Kind::Ambiguous, "Check that your OS keyring service is running."},
    };
    for (const auto& c : cases) {
        StoreError error{c.kind, "TEXT"};
        auto credentials = credentials_load_error(error);
        EXPECT_EQ(credentials.kind(), Error::Kind::ConfigError);
        EXPECT_EQ(credentials.message(), std::string("Failed to load credentials: TEXT \u2014 ") + c.hint);
        // The password message carries the store's text without any hint, whatever the kind, while
        // the credentials message joins text and hint with an em dash.
        auto password = password_load_error(error);
        EXPECT_EQ(password.kind(), Error::Kind::ConfigError);
        EXPECT_EQ(password.message(), "Failed to load password from keyring: TEXT");
    }
}

TEST(CredentialMessages, NoProviderIsAPlatformFailureWithTheServiceHint) {
    KeyringFixture bus({.provider = KeyringFixture::Provider::None});
    auto credentials = load_credentials_from_store();
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().kind(), Error::Kind::ConfigError);
    // Start and end are matched separately, because the text between them comes from the failure
    // itself and may vary.
    EXPECT_THAT(credentials.error().message(),
                StartsWith("Failed to load credentials: Platform secure storage failure: no Secret Service provider"));
    EXPECT_THAT(credentials.error().message(), EndsWith(" \u2014 Check that your OS keyring service is running."));
}

TEST(CredentialMessages, NoBusIsAPlatformFailureWithTheServiceHint) {
    KeyringFixture nothing({.provider = KeyringFixture::Provider::NoBus});
    auto credentials = load_credentials_from_store();
    ASSERT_FALSE(credentials);
    EXPECT_THAT(credentials.error().message(),
                StartsWith("Failed to load credentials: Platform secure storage failure: cannot connect"));
    EXPECT_THAT(credentials.error().message(), EndsWith(" \u2014 Check that your OS keyring service is running."));
}

// One store passes through three states: empty, username only, both. The message shows which
// lookup failed, so a store with only the username must give the password text and not the hint
// about saving credentials.
TEST(CredentialMessages, EmptyStoreAndMissingPasswordHaveTheirTexts) {
    KeyringFixture keyring;
    auto none = load_credentials_from_store();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Failed to load credentials: No matching entry found in secure storage \u2014 No credentials saved. "
              "Open Settings and enter your broker username/password.");
    EXPECT_EQ(none.error().display(), "config error: " + none.error().message());

    auto username = get_entry("username");
    ASSERT_TRUE(username);
    ASSERT_TRUE(username->set_password("ann.trader"));
    auto no_password = load_credentials_from_store();
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error().message(),
              "Failed to load password from keyring: No matching entry found in secure storage");

    auto password = get_entry("password");
    ASSERT_TRUE(password);
    ASSERT_TRUE(password->set_password("s3cret"));
    auto both = load_credentials_from_store();
    ASSERT_TRUE(both) << both.error().display();
    EXPECT_EQ(both->username, "ann.trader");
    EXPECT_EQ(both->password, "s3cret");
}

// Ties the two halves together: what load moves out of the file is found by
// load_credentials_from_store, so both must agree on the entry names. A rename on one side alone
// breaks this test.
TEST(CredentialMessages, MigratedCredentialsAreWhatTheConnectReads) {
    KeyringFixture keyring;
    TempDir dir;
    ASSERT_TRUE(Config::load(dir.write("config.toml", kFileWithCredentials).string()));
    auto credentials = load_credentials_from_store();
    ASSERT_TRUE(credentials) << credentials.error().display();
    EXPECT_EQ(credentials->username, "ann.trader");
    EXPECT_EQ(credentials->password, "pa$$ word");
}

}  // namespace
}  // namespace quorvane::core
