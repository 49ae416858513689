// Credentials (service, user, target) against gnome-keyring on a private bus, and interoperation
// with libsecret's secret-tool in both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "secret_service/credential.hpp"
#include "support/keyring_fixture.hpp"

namespace quorvane::core::secret_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::KeyringFixture;

// Builds the entry for the service quorvane and the given user with the default target. Each call
// makes a new Credential, so a test that sets with one call and reads with another proves that the
// value came from the keyring and not from the object. The check is EXPECT_TRUE because the
// ASSERT_ macros return without a value, which a function returning a Credential cannot do.
Credential credential(const std::string& user) {
    auto built = Credential::create("quorvane", user);
    EXPECT_TRUE(built);
    return *built;
}

// The items of the whole service whose attributes include `attributes`.
std::vector<std::string> items_with(const Attributes& attributes) {
    // Searches over a connection of its own instead of through Credential, so the count shows what
    // the store holds and not what the code under test believes.
    auto service = SecretService::connect();
    EXPECT_TRUE(service);
    auto found = service->search_items(attributes);
    EXPECT_TRUE(found);
    // Locked items are appended to the unlocked ones, so a duplicate is counted even if its
    // collection is locked.
    std::vector<std::string> all = found->unlocked;
    all.insert(all.end(), found->locked.begin(), found->locked.end());
    return all;
}

TEST(SecretServiceCredential, BuildingTouchesNoStoreAndRejectsAnEmptyTarget) {
    // With no bus at all, create, target, label and attributes must still work, so none of them
    // may depend on a connection.
    KeyringFixture nothing({.provider = KeyringFixture::Provider::NoBus});
    auto entry = Credential::create("quorvane", "username");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->target(), "default");
    EXPECT_EQ(entry->label(), "username@quorvane:default (quorvane-secret-service v1)");
    EXPECT_EQ(entry->attributes(), (Attributes{{"service", "quorvane"},
                                               {"username", "username"},
                                               {"target", "default"},
                                               {"application", "quorvane-secret-service"}}));
    // A target left out becomes "default", but one given as an empty string is refused and not
    // replaced by the default.
    auto empty = Credential::create("quorvane", "username", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Attribute target is invalid: cannot be empty");
}

TEST(SecretServiceCredential, SetCreatesAnItemOfTheKnownFormInTheDefaultCollection) {
    KeyringFixture keyring;
    ASSERT_TRUE(credential("username").set_password("ann.trader"));

    // A search matches items that carry at least the given attributes, so two of the four are
    // enough here, and a stray second item would show in the count.
    auto items = items_with({{"service", "quorvane"}, {"username", "username"}});
    ASSERT_EQ(items.size(), 1u);
    // The added slash makes this a test for an item below the login collection, not for a path
    // that merely begins with the same letters.
    EXPECT_THAT(items[0], StartsWith(std::string(KeyringFixture::kLoginCollection) + "/"));
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    EXPECT_EQ(*service->item_label(items[0]), "username@quorvane:default (quorvane-secret-service v1)");
    // Our attributes, exactly; gnome-keyring may add its generic schema name of its own accord (it
    // does so at times, depending on when it stores the item), which is the keyring's, not ours.
    auto attributes = *service->item_attributes(items[0]);
    // The schema is dropped only when it has this exact value; any other value stays in the map
    // and fails the comparison below.
    if (auto schema = attributes.find("xdg:schema");
        schema != attributes.end() && schema->second == "org.freedesktop.Secret.Generic")
        attributes.erase(schema);
    EXPECT_EQ(attributes, credential("username").attributes());

    // libsecret's client finds it by the three lookup attributes.
    auto lookup = keyring.secret_tool({"lookup", "service", "quorvane", "username", "username", "target", "default"});
    EXPECT_EQ(lookup.status, 0) << lookup.err;
    EXPECT_EQ(lookup.out, "ann.trader");
    auto read = credential("username").get_password();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "ann.trader");
}

TEST(SecretServiceCredential, FindsWhatSecretToolStored) {
    KeyringFixture keyring;
    // This item carries three attributes and no "application". A read that searched with
    // everything in attributes() would miss it, so the lookup has to leave that one out.
    auto stored = keyring.secret_tool(
        {"store", "--label=x", "service", "quorvane", "username", "username", "target", "default"}, "bob.trader");
    ASSERT_EQ(stored.status, 0) << stored.err;
    auto read = credential("username").get_password();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "bob.trader");

    // Setting replaces that item's secret instead of adding a second item.
    ASSERT_TRUE(credential("username").set_password("bob.renamed"));
    EXPECT_EQ(items_with({{"service", "quorvane"}, {"username", "username"}}).size(), 1u);
    auto lookup = keyring.secret_tool({"lookup", "service", "quorvane", "username", "username", "target", "default"});
    EXPECT_EQ(lookup.out, "bob.renamed");
}

TEST(SecretServiceCredential, FallsBackToDefaultCollectionItemsWithoutTarget) {
    KeyringFixture keyring;
    // Stored without a target attribute, so a lookup that includes the target finds nothing, and
    // the read succeeds only through a second lookup without it.
    auto stored = keyring.secret_tool({"store", "--label=legacy", "service", "quorvane", "username", "password"},
                                      "old-style secret");
    ASSERT_EQ(stored.status, 0) << stored.err;
    auto read = credential("password").get_password();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "old-style secret");

    // Another target gets no fallback.
    auto other = Credential::create("quorvane", "password", "work");
    ASSERT_TRUE(other);
    // The item without a target is still in the keyring. Returning it here would pass off the
    // default target's secret as that of "work".
    auto missing = other->get_password();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NoEntry);
}

TEST(SecretServiceCredential, NothingStoredIsNoEntry) {
    KeyringFixture keyring;
    // The keyring runs but is empty, which must be told apart from a keyring that cannot be
    // reached: that is PlatformFailure, this is NoEntry.
    auto read = credential("username").get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::NoEntry);
    EXPECT_EQ(read.error().display(), "No matching entry found in secure storage");
    // Deleting what is not there is reported as NoEntry too, not taken as a success.
    auto deleted = credential("username").delete_credential();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), ErrorKind::NoEntry);
}

TEST(SecretServiceCredential, SeveralMatchesAreAmbiguous) {
    KeyringFixture keyring;
    // The extra "copy" attribute gives the two items different attribute sets, so the second store
    // adds an item instead of replacing the first. Both still match service, username and target.
    for (const char* copy : {"1", "2"}) {
        auto stored = keyring.secret_tool({"store", std::string("--label=copy ") + copy, "service", "quorvane",
                                           "username", "username", "target", "default", "copy", copy},
                                          "secret-of-copy");
        ASSERT_EQ(stored.status, 0) << stored.err;
    }
    auto read = credential("username").get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Ambiguous);
    // The message carries the count, the object paths and the labels, so that a user can tell the
    // copies apart.
    EXPECT_THAT(read.error().display(), StartsWith("Entry is matched by 2 credentials: [/org/freedesktop/secrets/"));
    EXPECT_THAT(read.error().display(), HasSubstr("(copy 1)"));
    EXPECT_THAT(read.error().display(), HasSubstr("(copy 2)"));
    // The secret itself must stay out of the error text, which may end up on a terminal or in a
    // log.
    EXPECT_THAT(read.error().display(), ::testing::Not(HasSubstr("secret-of-copy")));

    // Writing is refused as well, since nothing says which of the two copies should be replaced.
    auto set = credential("username").set_password("new");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ErrorKind::Ambiguous);
}

TEST(SecretServiceCredential, SettingTwiceKeepsOneItemWithTheNewerSecret) {
    KeyringFixture keyring;
    // The first call creates the item; the second must find it and replace its secret, or the
    // count below would be 2.
    ASSERT_TRUE(credential("password").set_password("first"));
    ASSERT_TRUE(credential("password").set_password("second"));
    EXPECT_EQ(items_with({{"service", "quorvane"}, {"username", "password"}}).size(), 1u);
    EXPECT_EQ(*credential("password").get_password(), "second");
    ASSERT_TRUE(credential("password").delete_credential());
    // This searches by service alone, wider than the credential, so a leftover under any user name
    // would show.
    EXPECT_TRUE(items_with({{"service", "quorvane"}}).empty());
}

TEST(SecretServiceCredential, NonUtf8SecretIsBadEncoding) {
    KeyringFixture keyring;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, while set_secret takes raw bytes and
    // so stores them.
    const Bytes raw{'a', 0xff, 0xfe, 'b'};
    ASSERT_TRUE(credential("password").set_secret(raw));
    auto read = credential("password").get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::BadEncoding);
    EXPECT_EQ(read.error().display(), "Data is not UTF-8 encoded");
    // The failed get_password leaves the item as it was: get_secret still returns all four bytes.
    auto secret = credential("password").get_secret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, raw);
}

TEST(SecretServiceCredential, Utf8Check) {
    auto utf8 = [](std::initializer_list<std::uint8_t> bytes) { return is_utf8(Bytes(bytes)); };
    EXPECT_TRUE(utf8({}));
    // A zero byte is a valid character and must not end the check early.
    EXPECT_TRUE(utf8({'a', 0x00, 'b'}));
    EXPECT_TRUE(utf8({0xc3, 0xa9}));              // é
    EXPECT_TRUE(utf8({0xe2, 0x80, 0x94}));        // em dash
    EXPECT_TRUE(utf8({0xf0, 0x9f, 0x94, 0x91}));  // key emoji
    EXPECT_FALSE(utf8({0xc3}));                   // cut short
    // These two bytes would decode to 0x2f, which fits in one byte, so the longer form is not
    // allowed.
    EXPECT_FALSE(utf8({0xc0, 0xaf}));             // overlong
    EXPECT_FALSE(utf8({0xed, 0xa0, 0x80}));       // surrogate
    // Decodes to 0x110000, the first value beyond the Unicode range.
    EXPECT_FALSE(utf8({0xf4, 0x90, 0x80, 0x80}));  // past U+10FFFF
    // A continuation byte with no lead byte before it.
    EXPECT_FALSE(utf8({0x80}));
}

TEST(SecretServiceCredential, LockedMatchIsUnlockedBeforeReading) {
    KeyringFixture keyring({.mock_prompter = true});
    ASSERT_TRUE(credential("username").set_password("locked.trader"));
    keyring.lock();
    ASSERT_TRUE(keyring.is_locked());

    // The expectation must be in place before the read, because the prompt comes up while
    // get_password runs.
    keyring.expect_password_prompt(true);
    auto read = credential("username").get_password();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "locked.trader");
    // The expectation has been used up, which shows that the read went through the prompt.
    EXPECT_FALSE(keyring.prompter_expecting());
    EXPECT_FALSE(keyring.is_locked());
}

TEST(SecretServiceCredential, LockedDefaultCollectionIsUnlockedBeforeCreating) {
    KeyringFixture keyring({.mock_prompter = true});
    // Nothing is stored yet, so the search finds no locked item to unlock; set_password has to
    // unlock the collection itself before it can create one.
    keyring.lock();
    keyring.expect_password_prompt(true);
    ASSERT_TRUE(credential("password").set_password("created while locked"));
    EXPECT_FALSE(keyring.prompter_expecting());
    auto lookup = keyring.secret_tool({"lookup", "service", "quorvane", "username", "password", "target", "default"});
    EXPECT_EQ(lookup.out, "created while locked");
}

TEST(SecretServiceCredential, LockedMatchWithDismissedPromptIsNoStorageAccess) {
    KeyringFixture keyring({.mock_prompter = true});
    // Stored before locking, so that both the read and the write below meet a locked match.
    ASSERT_TRUE(credential("username").set_password("x"));
    keyring.lock();
    keyring.expect_password_prompt(false);
    auto read = credential("username").get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::NoStorageAccess);
    // The read used up the first expectation, and the write prompts again, so it needs its own.
    keyring.expect_password_prompt(false);
    auto set = credential("username").set_password("y");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ErrorKind::NoStorageAccess);
}

TEST(SecretServiceCredential, WithoutProviderOrBusEveryOperationIsAPlatformFailure) {
    // One turn has a bus without a keyring service, the other has no bus. Callers get the same
    // kind for both, and not NoEntry, which would claim that the store was searched.
    for (auto provider : {KeyringFixture::Provider::None, KeyringFixture::Provider::NoBus}) {
        KeyringFixture fixture({.provider = provider});
        auto read = credential("username").get_password();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::PlatformFailure);
        auto set = credential("username").set_password("never stored");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind(), ErrorKind::PlatformFailure);
        // A failed write must not quote the password it was given.
        EXPECT_THAT(set.error().display(), ::testing::Not(HasSubstr("never stored")));
    }
}

}  // namespace
}  // namespace quorvane::core::secret_service
