// The D-Bus client against a real Secret Service: gnome-keyring-daemon on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "secret_service/secret_service.hpp"
#include "support/keyring_fixture.hpp"

namespace quorvane::core::secret_service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::KeyringFixture;

// Copies character by character through iterators, so zero bytes inside the text are kept.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& value) { return std::string(value.begin(), value.end()); }

// Shared by the tests as the identity of their item: a search with these pairs, or with some of
// them, must find it.
const Attributes kAttributes{{"service", "quorvane-test"}, {"username", "alice"}, {"target", "default"}};

// read_alias has two layers: the outer result fails on an error, the inner one is empty when the
// alias names no collection. A function that returns a value cannot use ASSERT_, so a failure is
// recorded here and the caller goes on with an empty path.
std::string default_collection(SecretService& service) {
    auto alias = service.read_alias(kDefaultAlias);
    EXPECT_TRUE(alias && *alias);
    return alias && *alias ? **alias : std::string();
}

TEST(SecretServiceClient, NegotiatesTheEncryptedSession) {
    // The fixture has to exist before connect(), which takes the bus from the environment at the
    // moment of the call. The same order holds in the tests below.
    KeyringFixture keyring;
    auto service = SecretService::connect();
    ASSERT_TRUE(service) << service.error().display();
    EXPECT_EQ(service->algorithm(), SessionAlgorithm::DhAes);
    EXPECT_STREQ(algorithm_name(service->algorithm()), "dh-ietf1024-sha256-aes128-cbc-pkcs7");
}

TEST(SecretServiceClient, CreatesSearchesReadsAndReplacesSecrets) {
    KeyringFixture keyring;
    auto service = SecretService::connect();
    ASSERT_TRUE(service) << service.error().display();
    std::string collection = default_collection(*service);
    EXPECT_EQ(collection, KeyringFixture::kLoginCollection);

    // create_item returns the path of the item, and the later calls address the item by that path.
    // The final argument is the replace flag.
    auto item = service->create_item(collection, "alice@test", kAttributes, bytes("first secret"), true);
    ASSERT_TRUE(item) << item.error().display();

    auto found = service->search_items(kAttributes);
    ASSERT_TRUE(found) << found.error().display();
    // ElementsAre demands exactly this one path, so a stray second item would fail the test too.
    EXPECT_THAT(found->unlocked, ::testing::ElementsAre(*item));
    EXPECT_TRUE(found->locked.empty());
    // Searching inside one collection with a single pair shows that a subset of the stored
    // attributes is enough to match.
    auto within = service->search_collection(collection, {{"username", "alice"}});
    ASSERT_TRUE(within);
    EXPECT_THAT(*within, ::testing::ElementsAre(*item));

    auto label = service->item_label(*item);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "alice@test");
    auto attributes = service->item_attributes(*item);
    ASSERT_TRUE(attributes);
    // Looks up the pairs that were stored instead of comparing whole maps, so attributes added by
    // the provider do not matter. A missing name makes at() throw, which fails the test.
    for (const auto& [name, value] : kAttributes) EXPECT_EQ(attributes->at(name), value) << name;

    auto secret = service->get_secret(*item);
    ASSERT_TRUE(secret) << secret.error().display();
    EXPECT_EQ(text(*secret), "first secret");

    // Writes to the existing path without creating anything, so the same path must give the new
    // secret afterwards.
    ASSERT_TRUE(service->set_secret(*item, bytes("second secret")));
    secret = service->get_secret(*item);
    ASSERT_TRUE(secret);
    EXPECT_EQ(text(*secret), "second secret");
    // An independent client reads what was written through the encrypted session.
    auto lookup = keyring.secret_tool({"lookup", "service", "quorvane-test", "username", "alice"});
    EXPECT_EQ(lookup.status, 0) << lookup.err;
    EXPECT_EQ(lookup.out, "second secret");

    // replace = true replaces the item with the same attributes instead of adding one.
    auto again = service->create_item(collection, "alice@test", kAttributes, bytes("third secret"), true);
    ASSERT_TRUE(again);
    found = service->search_items(kAttributes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->unlocked.size(), 1u);

    // Deletes through the path returned by the latest create_item. The search must then be empty
    // in both lists, since an item that had merely become locked would still show up in the
    // second.
    ASSERT_TRUE(service->delete_item(*again));
    found = service->search_items(kAttributes);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->unlocked.empty() && found->locked.empty());
}

TEST(SecretServiceClient, EmptyAndBinarySecretsSurviveTheRoundTrip) {
    KeyringFixture keyring;
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    std::string collection = default_collection(*service);
    // The lengths probe the padding of 16-byte AES blocks: 0 bytes pad to 16, 4 also to 16, 16 to
    // 32 and 1000 to 1008. The four-byte value holds a zero and bytes that are not text, so any
    // handling as a C string would show. All values share the attributes, and with replace set
    // each pass overwrites the item of the one before.
    for (const Bytes& value : {Bytes{}, Bytes{0x00, 0xff, 0x80, 0x0a}, Bytes(16, 0x41), Bytes(1000, 0x7f)}) {
        auto item = service->create_item(collection, "binary", kAttributes, value, true);
        ASSERT_TRUE(item) << item.error().display();
        auto secret = service->get_secret(*item);
        ASSERT_TRUE(secret) << secret.error().display();
        EXPECT_EQ(*secret, value);
    }
}

TEST(SecretServiceClient, PlainSessionWorksWhenAskedFor) {
    KeyringFixture keyring;
    // Asking for an algorithm by name skips the default choice, which the first test shows to be
    // the encrypted one.
    auto service = SecretService::connect(SessionAlgorithm::Plain);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->algorithm(), SessionAlgorithm::Plain);
    auto item = service->create_item(default_collection(*service), "plain", kAttributes, bytes("plain secret"), true);
    ASSERT_TRUE(item);
    auto secret = service->get_secret(*item);
    ASSERT_TRUE(secret);
    EXPECT_EQ(text(*secret), "plain secret");
}

// Records every message on the bus (dbus-monitor, binary) while `exchange` runs.
template <typename Exchange>
std::string bus_traffic(const KeyringFixture& keyring, Exchange exchange) {
    auto log = keyring.root() / "monitor.bin";
    // The binary form logs the messages as raw bytes, so a secret sent in the clear appears in the
    // log as one unbroken run that a substring search can find. The log must exist once this
    // returns, because file_size throws for a missing file.
    pid_t monitor = keyring.start_background({"dbus-monitor", "--address", keyring.bus_address(), "--binary"}, log);
    // The monitor is ready once it has become a monitor: its first output is the NameAcquired/NameLost pair.
    for (int i = 0; i < 200 && std::filesystem::file_size(log) == 0; ++i) {
        // Polls for at most 200 times 10 ms, about two seconds, and then goes on regardless. A
        // monitor that saw nothing is caught by the callers, which require known strings in the
        // log.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exchange();
    // Gives the monitor time to receive and write the last messages. Stopping it at once could cut
    // off the very part in which a secret would appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    KeyringFixture::stop_background(monitor);
    std::ifstream file(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(SecretServiceClient, SecretsCrossTheBusEncrypted) {
    KeyringFixture keyring;
    // A distinctive text, so that finding it in the traffic cannot be a coincidence.
    const std::string secret = "Wire-Visible-Marker-4711";
    // An ASSERT_ in here leaves just the lambda, not the test. The checks on the recorded traffic
    // therefore have to stand on their own. The service is local, so its session starts and ends
    // while the monitor runs.
    auto round_trip = [&](SessionAlgorithm algorithm) {
        auto service = SecretService::connect(algorithm);
        ASSERT_TRUE(service);
        auto item = service->create_item(default_collection(*service), "wire", kAttributes, bytes(secret), true);
        ASSERT_TRUE(item);
        auto read = service->get_secret(*item);
        ASSERT_TRUE(read);
        EXPECT_EQ(text(*read), secret);
    };
    // The plain session shows that the monitor sees secrets when they travel in the clear.
    std::string plain = bus_traffic(keyring, [&] { round_trip(SessionAlgorithm::Plain); });
    ASSERT_THAT(plain, HasSubstr("OpenSession"));
    ASSERT_THAT(plain, HasSubstr(secret));
    std::string encrypted = bus_traffic(keyring, [&] { round_trip(SessionAlgorithm::DhAes); });
    // The algorithm name and the GetSecret call prove that the negotiation and the reading were
    // recorded. Without them, the missing secret below could simply mean an empty log.
    ASSERT_THAT(encrypted, HasSubstr("dh-ietf1024-sha256-aes128-cbc-pkcs7"));
    ASSERT_THAT(encrypted, HasSubstr("GetSecret"));
    EXPECT_THAT(encrypted, Not(HasSubstr(secret)));
}

TEST(SecretServiceClient, LockedItemsAreListedAsLockedAndUnreadable) {
    KeyringFixture keyring;
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    auto item = service->create_item(default_collection(*service), "locked", kAttributes, bytes("x"), true);
    ASSERT_TRUE(item);

    // Locks the collection, not the item; the item must report itself locked as a consequence.
    ASSERT_TRUE(service->lock({KeyringFixture::kLoginCollection}));
    EXPECT_TRUE(keyring.is_locked());
    auto locked = service->is_collection_locked(KeyringFixture::kLoginCollection);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(*locked);
    auto item_locked = service->is_item_locked(*item);
    ASSERT_TRUE(item_locked);
    EXPECT_TRUE(*item_locked);

    auto found = service->search_items(kAttributes);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->unlocked.empty());
    // A locked item is still found by its attributes, but its path moves to the other list, so
    // callers can tell that it must be unlocked first.
    EXPECT_THAT(found->locked, ::testing::ElementsAre(*item));

    // Reading does not unlock by itself: the client reports the refusal and leaves unlock() to the
    // caller.
    auto secret = service->get_secret(*item);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().kind(), ErrorKind::NoStorageAccess);
}

TEST(SecretServiceClient, UnlockFollowsThePromptToCompletion) {
    KeyringFixture keyring({.mock_prompter = true});
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    // Created while the collection is still open, so the prompt further down can belong to
    // unlock() alone.
    auto item = service->create_item(default_collection(*service), "locked", kAttributes, bytes("behind the lock"), true);
    ASSERT_TRUE(item);
    keyring.lock();
    ASSERT_TRUE(keyring.is_locked());

    // Must be set before unlock(), which returns after the prompt has ended. True stands for a
    // prompt that is answered, false for one that is dismissed.
    keyring.expect_password_prompt(true);
    auto unlocked = service->unlock({KeyringFixture::kLoginCollection});
    ASSERT_TRUE(unlocked) << unlocked.error().display();
    // The expectation has been used up, which proves that a prompt really appeared and that the
    // keyring was not open already.
    EXPECT_FALSE(keyring.prompter_expecting());
    EXPECT_FALSE(keyring.is_locked());
    auto secret = service->get_secret(*item);
    ASSERT_TRUE(secret);
    EXPECT_EQ(text(*secret), "behind the lock");
}

TEST(SecretServiceClient, DismissedPromptMeansNoStorageAccess) {
    KeyringFixture keyring({.mock_prompter = true});
    // Locked before connecting, which also shows that opening a session needs no unlocked
    // collection.
    keyring.lock();
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    keyring.expect_password_prompt(false);
    auto unlocked = service->unlock({KeyringFixture::kLoginCollection});
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error().kind(), ErrorKind::NoStorageAccess);
    // The whole text is pinned, including the part that tells a dismissal from other access
    // errors.
    EXPECT_EQ(unlocked.error().display(), "Couldn't access platform secure storage: the Unlock prompt was dismissed");
    EXPECT_TRUE(keyring.is_locked());
}

TEST(SecretServiceClient, PromptWithoutAnyPrompterEndsDismissed) {
    KeyringFixture keyring;  // nothing on this bus can show a prompt
    keyring.lock();
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    // The call has to come back with an error here instead of waiting for an answer that nobody
    // can give.
    auto unlocked = service->unlock({KeyringFixture::kLoginCollection});
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error().kind(), ErrorKind::NoStorageAccess);
}

TEST(SecretServiceClient, NoProviderOnTheBusIsAPlatformFailure) {
    // The bus runs but nobody owns the service's name, and connect() itself reports that, not some
    // later call.
    KeyringFixture bus({.provider = KeyringFixture::Provider::None});
    auto service = SecretService::connect();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind(), ErrorKind::PlatformFailure);
    EXPECT_THAT(service.error().display(),
                HasSubstr("Platform secure storage failure: no Secret Service provider (org.freedesktop.secrets) "
                          "on the D-Bus session bus"));
}

TEST(SecretServiceClient, NoBusIsAPlatformFailure) {
    KeyringFixture nothing({.provider = KeyringFixture::Provider::NoBus});
    auto service = SecretService::connect();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind(), ErrorKind::PlatformFailure);
    // What follows the last colon depends on the system and on libdbus, so the check ends there.
    EXPECT_THAT(service.error().display(),
                HasSubstr("Platform secure storage failure: cannot connect to the D-Bus session bus: "));
}

TEST(SecretServiceClient, FollowsTheCurrentBusAddress) {
    // Each connection reads DBUS_SESSION_BUS_ADDRESS anew, so one process can meet several buses.
    {
        // The inner scopes end each fixture before the next begins, so the three buses follow one
        // another and do not overlap.
        KeyringFixture first;
        ASSERT_TRUE(SecretService::connect());
    }
    {
        KeyringFixture bus({.provider = KeyringFixture::Provider::None});
        EXPECT_FALSE(SecretService::connect());
    }
    KeyringFixture second;
    ASSERT_TRUE(SecretService::connect());
}

TEST(SecretServiceClient, VanishedItemFailsWithTheServiceText) {
    KeyringFixture keyring;
    auto service = SecretService::connect();
    ASSERT_TRUE(service);
    auto item = service->create_item(default_collection(*service), "gone", kAttributes, bytes("x"), true);
    ASSERT_TRUE(item);
    ASSERT_TRUE(service->delete_item(*item));
    // The path is a plain string that outlives the item, so the error comes from the service. Its
    // text must name the D-Bus method that failed.
    auto secret = service->get_secret(*item);
    ASSERT_FALSE(secret);
    EXPECT_THAT(secret.error().display(), HasSubstr("org.freedesktop.Secret.Item.GetSecret failed: "));
}

}  // namespace
}  // namespace quorvane::core::secret_service
