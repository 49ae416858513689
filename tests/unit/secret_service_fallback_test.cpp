// The session falls back to "plain" only when the provider does not offer the encrypted
// algorithm. The provider here is a minimal one of the test's own on the private bus: it owns
// org.freedesktop.secrets and answers OpenSession (plain only, or refusing everything), Close,
// and one item's GetSecret. It needs libdbus's headers, which the test target gets from
// PkgConfig::DBUS; without them the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "secret_service/secret_service.hpp"
#include "support/keyring_fixture.hpp"

#if __has_include(<dbus/dbus.h>)
#include <dbus/dbus.h>
// Defined when the header is found, and selects between the real tests and the single skipped one
// at the end.
#define QUORVANE_HAVE_DBUS_HEADERS 1
#endif

namespace quorvane::core::secret_service {
namespace {

#ifdef QUORVANE_HAVE_DBUS_HEADERS

using test::KeyringFixture;

// The one item path that GetSecret answers; a call on another path gets an error.
constexpr const char* kItem = "/org/freedesktop/secrets/collection/fake/1";
// Handed out by OpenSession and repeated in the GetSecret reply, so that the secret names the
// session it belongs to.
constexpr const char* kSession = "/org/freedesktop/secrets/session/fake";

// Answers on a thread of its own, because the test's thread is blocked inside the client while it
// waits for a reply. The object owns both the connection and the thread.
class FakeProvider {
public:
    // `offer_plain`: whether "plain" is accepted; the encrypted algorithm never is.
    explicit FakeProvider(bool offer_plain) : offer_plain_(offer_plain) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other users of libdbus in this process, such as
        // the client under test, and may therefore be closed by its owner.
        connection_ = dbus_connection_open_private(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &error);
        // The steps depend on each other and stop at the first failure: a connection must register
        // before it can ask for a name. DO_NOT_QUEUE turns a name that is already taken into a
        // failure instead of a place in the queue.
        if (!connection_ || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            ADD_FAILURE() << "fake provider: " << (error.message ? error.message : "no name");
        }
        // Freed after the message above has been built, since error.message belongs to the error.
        dbus_error_free(&error);
        // Started last, once the name is owned, so a client that connects after the constructor
        // finds the provider. The members declared below thread_ are already constructed at this
        // point, so serve() may use them.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeProvider() {
        // The order matters: the flag ends the loop, join() waits until the thread has let go of
        // the connection, and then it can be closed. libdbus requires a private connection to be
        // closed before its last reference is dropped.
        stop_ = true;
        thread_.join();
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    std::vector<std::string> algorithms_asked() const {
        // Returns a copy made under the lock, as the serving thread may be adding to the list.
        std::lock_guard lock(mutex_);
        return algorithms_;
    }

private:
    void serve() {
        // Waits up to 50 ms for traffic, which bounds how long the destructor waits for stop_ to
        // be noticed. The call returns false once the connection is lost, and that ends the loop
        // too.
        while (!stop_ && dbus_connection_read_write(connection_, 50)) {
            // One read can bring in several messages, so the queue is emptied before waiting
            // again. Each popped message belongs to this loop and is released after the answer.
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                // Signals and replies, such as the bus's own NameAcquired, need no answer and are
                // dropped.
                if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(message);
                dbus_message_unref(message);
            }
        }
    }

    // Every branch sets reply, so the sending at the end has a message whatever was called.
    void answer(DBusMessage* call) {
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(call, "org.freedesktop.Secret.Service", "OpenSession")) {
            const char* algorithm = "";
            DBusMessageIter args;
            dbus_message_iter_init(call, &args);
            // The string still belongs to the call message. push_back copies it, so the record
            // outlives the message.
            dbus_message_iter_get_basic(&args, &algorithm);
            {
                std::lock_guard lock(mutex_);
                algorithms_.push_back(algorithm);
            }
            if (offer_plain_ && std::string(algorithm) == "plain") {
                reply = dbus_message_new_method_return(call);
                DBusMessageIter out;
                DBusMessageIter variant;
                const char* empty = "";
                const char* session = kSession;
                dbus_message_iter_init_append(reply, &out);
                // The reply is a variant holding a string, followed by the session's object path.
                // A container has to be closed before the next value is appended to its parent.
                dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
                dbus_message_iter_close_container(&out, &variant);
                dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &session);
            } else {
                // NotSupported is the answer that makes the client try "plain" next. With
                // offer_plain_ false, "plain" is refused in the same way.
                reply = dbus_message_new_error(call, DBUS_ERROR_NOT_SUPPORTED, "The algorithm is not supported");
            }
        } else if (dbus_message_is_method_call(call, "org.freedesktop.Secret.Session", "Close")) {
            reply = dbus_message_new_method_return(call);
        } else if (dbus_message_is_method_call(call, "org.freedesktop.Secret.Item", "GetSecret") &&
                   dbus_message_has_path(call, kItem)) {
            reply = dbus_message_new_method_return(call);
            DBusMessageIter out;
            DBusMessageIter secret;
            DBusMessageIter array;
            const char* session = kSession;
            const char* type = "text/plain";
            const unsigned char value[] = {'p', 'l', 'a', 'i', 'n'};
            const unsigned char* data = value;
            dbus_message_iter_init_append(reply, &out);
            // The secret is a struct of four fields in fixed order: session path, parameters,
            // value and content type.
            dbus_message_iter_open_container(&out, DBUS_TYPE_STRUCT, nullptr, &secret);
            dbus_message_iter_append_basic(&secret, DBUS_TYPE_OBJECT_PATH, &session);
            dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &array);
            // The parameters array is opened and closed at once, because a plain session has no IV
            // to pass along.
            dbus_message_iter_close_container(&secret, &array);
            dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &array);
            // libdbus expects the address of a pointer to the bytes, which is why data exists next
            // to value.
            dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, sizeof value);
            dbus_message_iter_close_container(&secret, &array);
            dbus_message_iter_append_basic(&secret, DBUS_TYPE_STRING, &type);
            dbus_message_iter_close_container(&out, &secret);
        } else {
            // An unexpected call gets an error at once, so the client does not sit waiting for its
            // timeout.
            reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not in the fake provider");
        }
        // Sending puts the message in a queue and flush writes it out. The queue holds its own
        // reference, so ours can be released afterwards.
        dbus_connection_send(connection_, reply, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
    }

    bool offer_plain_;
    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Written by the test's thread and read by the serving one, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards algorithms_; mutable so that the const getter can lock it.
    mutable std::mutex mutex_;
    // The algorithms in the order the client asked for them, including those that were refused.
    std::vector<std::string> algorithms_;
};

TEST(SecretServiceFallback, PlainWhenTheProviderDoesNotOfferEncryption) {
    KeyringFixture bus({.provider = KeyringFixture::Provider::None});
    // Declared after the bus and so destroyed before it, which lets the provider close its
    // connection while the bus is still there.
    FakeProvider provider(true);
    {
        // The inner scope ends the client's session while the provider is still serving and can
        // answer Close.
        auto service = SecretService::connect();
        ASSERT_TRUE(service) << service.error().display();
        EXPECT_EQ(service->algorithm(), SessionAlgorithm::Plain);
        auto secret = service->get_secret(kItem);
        ASSERT_TRUE(secret) << secret.error().display();
        EXPECT_EQ(std::string(secret->begin(), secret->end()), "plain");
    }
    // Exactly two requests in this order: encryption is tried first, and "plain" follows after the
    // refusal.
    EXPECT_THAT(provider.algorithms_asked(), ::testing::ElementsAre("dh-ietf1024-sha256-aes128-cbc-pkcs7", "plain"));
}

TEST(SecretServiceFallback, ProviderRefusingEverySessionIsAPlatformFailure) {
    KeyringFixture bus({.provider = KeyringFixture::Provider::None});
    // Refuses "plain" as well, so no algorithm is left to try.
    FakeProvider provider(false);
    auto service = SecretService::connect();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind(), ErrorKind::PlatformFailure);
    // The text carries the failed method, the D-Bus error name and the provider's own message, so
    // the reason for the refusal reaches the user.
    EXPECT_EQ(service.error().display(),
              "Platform secure storage failure: org.freedesktop.Secret.Service.OpenSession failed: "
              "org.freedesktop.DBus.Error.NotSupported: The algorithm is not supported");
}

#else

// Leaves a visible skipped test in the report, so a build without the headers does not look as if
// the fallback had been tested.
TEST(SecretServiceFallback, NeedsTheDbusHeaders) {
    GTEST_SKIP() << "secret_service_tests is built without libdbus's include directories (PkgConfig::DBUS)";
}

#endif

}  // namespace
}  // namespace quorvane::core::secret_service
