/*
 * Talks to the Secret Service over a private D-Bus connection using libdbus. connect opens the bus
 * and negotiates a session; after that a request is filled by a Writer, sent with a blocking call,
 * and its reply unpacked by a Reader, with D-Bus failures mapped to store errors. Secrets are
 * encrypted before sending and decrypted after receipt when the session has a key. If the service
 * answers with a prompt path, run_prompt shows the prompt and waits for its signal. Connection,
 * session path and key live in State, whose destructor closes the session before the connection
 * goes.
 */
#include "secret_service/secret_service.hpp"

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvane::core::secret_service {

namespace {

// These names belong to the protocol, so a misspelt one compiles and fails at run time with a
// D-Bus error.
constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// An object path cannot be empty in D-Bus, so the service sends "/" for no object or no prompt.
// Replies are compared with this value to choose the next step.
constexpr const char* kNoObject = "/";

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection has to be closed before its last reference is dropped. Connections shared
// through libdbus must not be closed this way, so this deleter fits private ones alone.
struct ConnectionClose {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// A D-Bus error reply or a transport failure: its error name and message.
struct DbusFailure {
    std::string name;
    std::string message;
};

std::string dbus_failure_text(const std::string& what, const DbusFailure& failure) {
    return fmt::format("{} failed: {}: {}", what, failure.name, failure.message);
}

// The store error for a failed call: locked or vanished objects are a matter of access,
// a missing provider and everything else a platform failure.
Error store_error(const std::string& what, const DbusFailure& failure) {
    if (failure.name == "org.freedesktop.Secret.Error.IsLocked" ||
        failure.name == "org.freedesktop.Secret.Error.NoSuchObject" || failure.name == DBUS_ERROR_UNKNOWN_OBJECT) {
        return Error::no_storage_access(dbus_failure_text(what, failure));
    }
    // The bus raises these errors when the name has no owner, so the text names the absent
    // provider and not the method that was called.
    if (failure.name == DBUS_ERROR_SERVICE_UNKNOWN || failure.name == DBUS_ERROR_NAME_HAS_NO_OWNER) {
        return Error::platform_failure(
            fmt::format("no Secret Service provider ({}) on the D-Bus session bus: {}", kBusName, failure.message));
    }
    return Error::platform_failure(dbus_failure_text(what, failure));
}

bool valid_utf8(const std::string& text) {
    DBusError error;
    dbus_error_init(&error);
    // c_str() ends at the first NUL, so a text with one inside would be checked and sent cut
    // short. It is refused before libdbus looks at it.
    bool valid = text.find('\0') == std::string::npos && dbus_validate_utf8(text.c_str(), &error);
    dbus_error_free(&error);
    return valid;
}

// Appends arguments; remembers the first failure (out of memory, a text that is not UTF-8)
// instead of stopping at each step.
class Writer {
public:
    // Values are appended in the order of the calls, so callers must follow the argument order of
    // the D-Bus method.
    explicit Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }

    bool ok() const { return ok_; }

    void string(const std::string& value) { basic(&iter_, DBUS_TYPE_STRING, value); }
    void object_path(const std::string& value) { basic(&iter_, DBUS_TYPE_OBJECT_PATH, value); }
    void boolean(bool value) {
        // libdbus reads a 32-bit dbus_bool_t through the pointer, so the address of a C++ bool
        // would not do.
        dbus_bool_t flag = value ? TRUE : FALSE;
        ok_ = ok_ && dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BOOLEAN, &flag);
    }
    void object_paths(const std::vector<std::string>& paths) {
        DBusMessageIter array;
        // When opening fails there is no container to end, hence the plain return.
        if (!open(&iter_, DBUS_TYPE_ARRAY, "o", &array)) return;
        // After a failure basic does nothing, so the loop may run on; close then abandons the
        // array.
        for (const auto& path : paths) basic(&array, DBUS_TYPE_OBJECT_PATH, path);
        close(&iter_, &array);
    }
    void attributes(const Attributes& attributes) { attributes_into(&iter_, attributes); }
    void variant_string(const std::string& value) {
        DBusMessageIter variant;
        // The signature given here has to describe exactly the value appended inside the variant.
        if (!open(&iter_, DBUS_TYPE_VARIANT, "s", &variant)) return;
        basic(&variant, DBUS_TYPE_STRING, value);
        close(&iter_, &variant);
    }
    void variant_bytes(std::span<const std::uint8_t> value) {
        DBusMessageIter variant;
        if (!open(&iter_, DBUS_TYPE_VARIANT, "ay", &variant)) return;
        bytes_into(&variant, value);
        close(&iter_, &variant);
    }
    // A Secret struct (oayays): session, parameters, value, content type.
    void secret(const std::string& session, std::span<const std::uint8_t> parameters,
                std::span<const std::uint8_t> value, const std::string& content_type) {
        DBusMessageIter structure;
        // A struct takes a null signature, since libdbus derives it from the appended fields.
        // Their order below is therefore part of the wire format.
        if (!open(&iter_, DBUS_TYPE_STRUCT, nullptr, &structure)) return;
        basic(&structure, DBUS_TYPE_OBJECT_PATH, session);
        bytes_into(&structure, parameters);
        bytes_into(&structure, value);
        basic(&structure, DBUS_TYPE_STRING, content_type);
        close(&iter_, &structure);
    }
    // Item properties (a{sv}) of CreateItem: label and attributes.
    void item_properties(const std::string& label, const Attributes& attributes) {
        DBusMessageIter array;
        if (!open(&iter_, DBUS_TYPE_ARRAY, "{sv}", &array)) return;
        // property writes the key and the variant around the value, and the lambda appends the
        // value itself. The signature "s" and the lambda's type must agree.
        property(&array, "org.freedesktop.Secret.Item.Label", "s",
                 [&](DBusMessageIter* variant) { basic(variant, DBUS_TYPE_STRING, label); });
        property(&array, "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                 [&](DBusMessageIter* variant) { attributes_into(variant, attributes); });
        close(&iter_, &array);
    }
    // Collection properties (a{sv}) of CreateCollection: the label.
    void collection_properties(const std::string& label) {
        DBusMessageIter array;
        if (!open(&iter_, DBUS_TYPE_ARRAY, "{sv}", &array)) return;
        property(&array, "org.freedesktop.Secret.Collection.Label", "s",
                 [&](DBusMessageIter* variant) { basic(variant, DBUS_TYPE_STRING, label); });
        close(&iter_, &array);
    }

private:
    // On failure the child iterator is not usable, so callers leave it alone. Success obliges the
    // caller to call close, even if a later append fails.
    bool open(DBusMessageIter* parent, int type, const char* signature, DBusMessageIter* child) {
        if (!ok_) return false;
        ok_ = dbus_message_iter_open_container(parent, type, signature, child);
        return ok_;
    }
    void close(DBusMessageIter* parent, DBusMessageIter* child) {
        // An incomplete container cannot be closed properly, but libdbus still holds resources for
        // it. Abandoning it releases them and leaves ok_ false.
        if (ok_) ok_ = dbus_message_iter_close_container(parent, child);
        else dbus_message_iter_abandon_container_if_open(parent, child);
    }
    void basic(DBusMessageIter* iter, int type, const std::string& value) {
        if (!ok_) return;
        // Checked before appending, because libdbus treats invalid text or an invalid path as
        // misuse by the program and may abort. Here it becomes an ordinary failure that call_raw
        // reports.
        if (!valid_utf8(value) || (type == DBUS_TYPE_OBJECT_PATH && !dbus_validate_path(value.c_str(), nullptr))) {
            ok_ = false;
            return;
        }
        // libdbus wants the address of the value, which for a string is the address of the char
        // pointer.
        const char* text = value.c_str();
        ok_ = dbus_message_iter_append_basic(iter, type, &text);
    }
    void bytes_into(DBusMessageIter* iter, std::span<const std::uint8_t> value) {
        DBusMessageIter array;
        if (!open(iter, DBUS_TYPE_ARRAY, "y", &array)) return;
        // The bytes go in as one block, again through the address of the pointer. An empty span
        // appends nothing and leaves an empty array.
        const std::uint8_t* data = value.data();
        ok_ = dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(value.size()));
        close(iter, &array);
    }
    void attributes_into(DBusMessageIter* iter, const Attributes& attributes) {
        DBusMessageIter array;
        if (!open(iter, DBUS_TYPE_ARRAY, "{ss}", &array)) return;
        for (const auto& [name, value] : attributes) {
            DBusMessageIter entry;
            // Breaks and does not return, so the outer array still reaches its close below.
            if (!open(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) break;
            basic(&entry, DBUS_TYPE_STRING, name);
            basic(&entry, DBUS_TYPE_STRING, value);
            close(&array, &entry);
        }
        close(iter, &array);
    }
    // Writes one entry of an a{sv} dictionary: the name, then a variant filled by the callback.
    // The callback has to append one value of the type in signature.
    template <typename Fill>
    void property(DBusMessageIter* array, const std::string& name, const char* signature, Fill fill) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        if (!open(array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return;
        basic(&entry, DBUS_TYPE_STRING, name);
        // The entry is already open here, so a variant that fails to open must not skip the close
        // of the entry.
        if (open(&entry, DBUS_TYPE_VARIANT, signature, &variant)) {
            fill(&variant);
            close(&entry, &variant);
        }
        close(array, &entry);
    }

    DBusMessageIter iter_;
    // Once false it stays false, because each append tests it first. One check at the end
    // therefore covers the whole sequence.
    bool ok_ = true;
};

// Reads the arguments of a reply or signal in order; remembers the first mismatch of types
// instead of stopping at each step, so callers check ok() once at the end.
class Reader {
public:
    // For a message without arguments the init call returns false. expect then reports a mismatch
    // and does not touch the iterator.
    explicit Reader(DBusMessage* message) { has_args_ = dbus_message_iter_init(message, &iter_); }

    bool ok() const { return ok_; }

    std::string object_path() { return basic_text(&iter_, DBUS_TYPE_OBJECT_PATH); }
    std::vector<std::string> object_paths() { return object_paths_of(&iter_); }
    // A variant holding an array of bytes.
    Bytes variant_bytes() {
        DBusMessageIter variant;
        // Returns empty on a type mismatch as well as for an empty array; ok() tells the two
        // apart.
        if (!recurse(&iter_, DBUS_TYPE_VARIANT, &variant)) return {};
        return bytes_of(&variant);
    }
    // A variant of any type; the reader goes on after it. `read` receives the inner iterator.
    template <typename Read>
    auto variant(Read read) {
        DBusMessageIter variant;
        // recurse has already moved the outer iterator past the variant, so the next argument is
        // read correctly even if the callback leaves the content unread.
        bool opened = recurse(&iter_, DBUS_TYPE_VARIANT, &variant);
        using Value = decltype(read(*this, &variant));
        // A mismatch yields a default value of the callback's return type, which must therefore be
        // default-constructible.
        if (!opened) return Value{};
        return read(*this, &variant);
    }
    struct Secret {
        std::string session;
        Bytes parameters;
        Bytes value;
        std::string content_type;
    };
    Secret secret() {
        Secret secret;
        DBusMessageIter structure;
        if (!recurse(&iter_, DBUS_TYPE_STRUCT, &structure)) return secret;
        // Fields are read in wire order. After a mismatch the remaining reads return empty values,
        // so the struct can be partly filled and ok() has to be checked.
        secret.session = basic_text(&structure, DBUS_TYPE_OBJECT_PATH);
        secret.parameters = bytes_of(&structure);
        secret.value = bytes_of(&structure);
        secret.content_type = basic_text(&structure, DBUS_TYPE_STRING);
        return secret;
    }

    // Helpers for the iterator inside a variant.
    std::string text_in(DBusMessageIter* iter) { return basic_text(iter, DBUS_TYPE_STRING); }
    std::string object_path_in(DBusMessageIter* iter) { return basic_text(iter, DBUS_TYPE_OBJECT_PATH); }
    std::vector<std::string> object_paths_in(DBusMessageIter* iter) { return object_paths_of(iter); }
    bool boolean_in(DBusMessageIter* iter) {
        // libdbus writes a full dbus_bool_t, which is wider than bool, so the value passes through
        // this variable.
        dbus_bool_t value = FALSE;
        if (!expect(iter, DBUS_TYPE_BOOLEAN)) return false;
        dbus_message_iter_get_basic(iter, &value);
        dbus_message_iter_next(iter);
        return value;
    }
    Attributes attributes_in(DBusMessageIter* iter) {
        Attributes attributes;
        DBusMessageIter array;
        if (!recurse(iter, DBUS_TYPE_ARRAY, &array)) return attributes;
        // At the end of the array the type becomes DBUS_TYPE_INVALID, which ends the loop. A
        // failed entry clears ok_ and ends it too.
        while (ok_ && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&array, &entry);
            std::string name = basic_text(&entry, DBUS_TYPE_STRING);
            std::string value = basic_text(&entry, DBUS_TYPE_STRING);
            attributes.emplace(std::move(name), std::move(value));
            dbus_message_iter_next(&array);
        }
        return attributes;
    }
    bool boolean() { return boolean_in(&iter_); }

private:
    // The gate in front of the reads: libdbus does not convert types, so fetching a value under
    // the wrong type would misread memory. After the first mismatch it refuses everything that
    // follows.
    bool expect(DBusMessageIter* iter, int type) {
        if (!ok_ || !has_args_ || dbus_message_iter_get_arg_type(iter) != type) ok_ = false;
        return ok_;
    }
    bool recurse(DBusMessageIter* iter, int type, DBusMessageIter* child) {
        if (!expect(iter, type)) return false;
        // The child gets its own position before the parent moves on, so the caller can read
        // inside while the parent already stands at the next argument.
        dbus_message_iter_recurse(iter, child);
        dbus_message_iter_next(iter);
        return true;
    }
    std::string basic_text(DBusMessageIter* iter, int type) {
        if (!expect(iter, type)) return {};
        const char* text = nullptr;
        dbus_message_iter_get_basic(iter, &text);
        dbus_message_iter_next(iter);
        // The text belongs to the message; the returned string is a copy that outlives it.
        return text ? text : "";
    }
    std::vector<std::string> object_paths_of(DBusMessageIter* iter) {
        std::vector<std::string> paths;
        DBusMessageIter array;
        if (!recurse(iter, DBUS_TYPE_ARRAY, &array)) return paths;
        while (ok_ && dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
            paths.push_back(basic_text(&array, DBUS_TYPE_OBJECT_PATH));
        }
        return paths;
    }
    Bytes bytes_of(DBusMessageIter* iter) {
        DBusMessageIter array;
        if (!recurse(iter, DBUS_TYPE_ARRAY, &array)) return {};
        // An empty array shows no element type, so it is accepted as zero bytes here, before the
        // byte test would call it a mismatch.
        if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_INVALID) return {};
        if (dbus_message_iter_get_arg_type(&array) != DBUS_TYPE_BYTE) {
            ok_ = false;
            return {};
        }
        const std::uint8_t* data = nullptr;
        int length = 0;
        dbus_message_iter_get_fixed_array(&array, &data, &length);
        // The pointer leads into the message's own buffer, so the bytes are copied out before the
        // message can be freed.
        return Bytes(data, data + length);
    }

    DBusMessageIter iter_;
    bool has_args_ = false;
    bool ok_ = true;
};

// For a call that succeeded but whose reply did not have the expected argument types.
Error bad_reply(const std::string& what) {
    return Error::platform_failure(fmt::format("{}: unexpected reply from the Secret Service", what));
}

// Clears the bytes but keeps the vector's size, and skips the call for an empty vector.
void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The outcome of a prompt: whether the user dismissed it, and the Completed signal to read the
// result from.
struct PromptOutcome {
    // The defaults describe an unanswered prompt: wait_for_prompt returns them on time-out, with
    // completed null. Callers therefore test dismissed before reading the signal.
    bool dismissed = true;
    Message completed;
};

}  // namespace

struct SecretService::State {
    Connection connection;
    std::chrono::milliseconds call_timeout = kCallTimeout;
    SessionAlgorithm algorithm = SessionAlgorithm::Plain;
    // Object path of the open session, sent along with each secret. It stays empty until
    // open_session succeeds, which the destructor relies on.
    std::string session;
    // Set for an encrypted session and empty for a plain one. Its presence, not algorithm, decides
    // whether secrets are encrypted and decrypted.
    std::optional<SessionKey> key;

    // Calls a method of the service and returns the reply, or the error reply as it came.
    template <typename Append>
    std::expected<Message, DbusFailure> call_raw(const std::string& path, const char* interface, const char* method,
                                                 Append append) {
        Message request(dbus_message_new_method_call(kBusName, path.c_str(), interface, method));
        if (!request) return std::unexpected(DbusFailure{DBUS_ERROR_NO_MEMORY, "cannot build the request"});
        Writer writer(request.get());
        append(writer);
        // Writer failures show up here, so a half-filled request is not sent.
        if (!writer.ok()) {
            return std::unexpected(DbusFailure{DBUS_ERROR_INVALID_ARGS, "an argument is not valid D-Bus text"});
        }
        DBusError error;
        dbus_error_init(&error);
        // Blocks until a reply, an error or the time-out. An error reply also comes back as null
        // with error filled. Signals arriving meanwhile stay in the connection's queue, where
        // wait_for_prompt finds them.
        Message reply(dbus_connection_send_with_reply_and_block(connection.get(), request.get(),
                                                                static_cast<int>(call_timeout.count()), &error));
        if (!reply) {
            // The texts are copied first, because dbus_error_free releases them.
            DbusFailure failure{error.name ? error.name : DBUS_ERROR_FAILED, error.message ? error.message : ""};
            dbus_error_free(&error);
            return std::unexpected(std::move(failure));
        }
        return reply;
    }

    template <typename Append>
    Result<Message> call(const std::string& path, const char* interface, const char* method, Append append) {
        // Adds the mapping to store errors on top of call_raw. Code that has to look at the D-Bus
        // error name, as open_session does, uses call_raw directly.
        auto reply = call_raw(path, interface, method, append);
        if (!reply) return fail(store_error(fmt::format("{}.{}", interface, method), reply.error()));
        return std::move(*reply);
    }

    Result<Message> call(const std::string& path, const char* interface, const char* method) {
        return call(path, interface, method, [](Writer&) {});
    }

    Result<Message> get_property(const std::string& path, const char* interface, const char* name) {
        // The reply holds the value in a variant, so callers read it with Reader::variant.
        return call(path, kPropertiesInterface, "Get", [&](Writer& writer) {
            writer.string(interface);
            writer.string(name);
        });
    }

    // Shows the prompt and waits for its Completed signal (at most kPromptTimeout; an unanswered
    // prompt is dismissed and counts as dismissed).
    Result<PromptOutcome> run_prompt(const std::string& prompt) {
        std::string rule = fmt::format("type='signal',interface='{}',member='Completed',path='{}'", kPromptInterface,
                                       prompt);
        DBusError error;
        dbus_error_init(&error);
        // The match has to be in place before the prompt is shown, or a quick answer could be
        // missed. Passing an error object makes libdbus wait for the bus to confirm the rule.
        dbus_bus_add_match(connection.get(), rule.c_str(), &error);
        if (dbus_error_is_set(&error)) {
            DbusFailure failure{error.name, error.message ? error.message : ""};
            dbus_error_free(&error);
            return fail(Error::platform_failure(dbus_failure_text("AddMatch for the prompt", failure)));
        }
        auto outcome = wait_for_prompt(prompt);
        // Runs whether the wait succeeded or failed, so rules do not pile up on the connection.
        // With a null error libdbus does not wait for an answer.
        dbus_bus_remove_match(connection.get(), rule.c_str(), nullptr);
        return outcome;
    }

    Result<PromptOutcome> wait_for_prompt(const std::string& prompt) {
        auto shown = call(prompt, kPromptInterface, "Prompt", [](Writer& writer) { writer.string(""); });
        if (!shown) return fail(shown.error());

        // A steady clock keeps the limit unaffected by changes of the system time. Counting starts
        // after the Prompt call has returned, so that call's own time-out comes on top.
        auto deadline = std::chrono::steady_clock::now() + kPromptTimeout;
        while (true) {
            // The queue is emptied before waiting on the socket: Completed may already have
            // arrived during the blocking Prompt call, and waiting for new data would then stall.
            // Other messages taken from this queue are dropped.
            while (DBusMessage* raw = dbus_connection_pop_message(connection.get())) {
                // Popping hands over a reference, which this wrapper releases for messages that do
                // not match.
                Message message(raw);
                if (dbus_message_is_signal(message.get(), kPromptInterface, "Completed") &&
                    dbus_message_has_path(message.get(), prompt.c_str())) {
                    Reader reader(message.get());
                    bool dismissed = reader.boolean();
                    if (!reader.ok()) return fail(bad_reply("Prompt.Completed"));
                    // The signal is passed on whole, because its second argument, the result, is
                    // read later by prompted_object.
                    return PromptOutcome{dismissed, std::move(message)};
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. The service
            // is then asked to dismiss the prompt, and the outcome of that request does not
            // matter.
            if (left.count() <= 0) {
                (void)call(prompt, kPromptInterface, "Dismiss");
                return PromptOutcome{};
            }
            // Sleeps for at most the remaining time and also returns true when nothing came, so
            // the loop checks queue and deadline again. False means that the connection is gone.
            if (!dbus_connection_read_write(connection.get(), static_cast<int>(left.count()))) {
                return fail(Error::platform_failure("the D-Bus session bus closed the connection during a prompt"));
            }
        }
    }

    // The object a prompt produced (CreateItem, CreateCollection), read from its Completed signal.
    Result<std::string> prompted_object(const std::string& prompt, const std::string& what) {
        auto outcome = run_prompt(prompt);
        if (!outcome) return fail(outcome.error());
        // Must precede the Reader below: after a time-out there is no signal to read.
        if (outcome->dismissed) return fail(Error::no_storage_access(fmt::format("the prompt of {} was dismissed", what)));
        Reader reader(outcome->completed.get());
        // Skips the dismissed flag, already handled, to reach the result variant behind it.
        reader.boolean();
        std::string path = reader.variant([](Reader& r, DBusMessageIter* iter) { return r.object_path_in(iter); });
        if (!reader.ok()) return fail(bad_reply(what + " prompt"));
        // Not dismissed, yet no object: the operation produced nothing to return, so it is
        // reported as a lack of access.
        if (path.empty() || path == kNoObject) {
            return fail(Error::no_storage_access(fmt::format("the service returned no result for {}", what)));
        }
        return path;
    }

    Result<void> open_session(SessionAlgorithm preferred) {
        if (preferred == SessionAlgorithm::DhAes) {
            auto dh = DhSession::start();
            if (!dh) return fail(dh.error());
            // Uses call_raw because the fallback below depends on the D-Bus error name, which call
            // would turn into text.
            auto reply = call_raw(kServicePath, kServiceInterface, "OpenSession", [&](Writer& writer) {
                writer.string(algorithm_name(SessionAlgorithm::DhAes));
                writer.variant_bytes(dh->public_key());
            });
            if (reply) {
                Reader reader(reply->get());
                // The reply carries the service's public value first and the session path second,
                // so the reads must keep this order.
                Bytes server_public = reader.variant_bytes();
                std::string path = reader.object_path();
                if (!reader.ok()) return fail(bad_reply("Service.OpenSession"));
                // The members are set after the derivation has succeeded, so key, session and
                // algorithm change together.
                auto derived = dh->finish(server_public);
                if (!derived) return fail(derived.error());
                key.emplace(std::move(*derived));
                session = std::move(path);
                algorithm = SessionAlgorithm::DhAes;
                return {};
            }
            // NotSupported means that the service does not offer this algorithm, and it alone
            // leads on to the plain session below. There key stays empty and algorithm() reports
            // Plain. Other errors end the attempt.
            if (reply.error().name != DBUS_ERROR_NOT_SUPPORTED) {
                return fail(store_error("org.freedesktop.Secret.Service.OpenSession", reply.error()));
            }
        }
        auto reply = call(kServicePath, kServiceInterface, "OpenSession", [](Writer& writer) {
            writer.string(algorithm_name(SessionAlgorithm::Plain));
            writer.variant_string("");
        });
        if (!reply) return fail(reply.error());
        Reader reader(reply->get());
        // The plain reply also begins with a variant. Its text is not used, but it has to be read
        // to reach the path.
        reader.variant([](Reader& r, DBusMessageIter* iter) { return r.text_in(iter); });
        std::string path = reader.object_path();
        if (!reader.ok()) return fail(bad_reply("Service.OpenSession"));
        session = std::move(path);
        algorithm = SessionAlgorithm::Plain;
        return {};
    }

    // Unlock or Lock, following the prompt if the service shows one.
    Result<void> change_lock(const char* method, const std::vector<std::string>& objects) {
        auto reply = call(kServicePath, kServiceInterface, method,
                          [&](Writer& writer) { writer.object_paths(objects); });
        if (!reply) return fail(reply.error());
        Reader reader(reply->get());
        // The list of objects changed at once is read past; the prompt path after it decides
        // whether anything is left to do.
        reader.object_paths();
        std::string prompt = reader.object_path();
        if (!reader.ok()) return fail(bad_reply(fmt::format("Service.{}", method)));
        // No prompt means that the service has finished its part, so there is nothing to wait for.
        if (prompt == kNoObject) return {};
        auto outcome = run_prompt(prompt);
        if (!outcome) return fail(outcome.error());
        if (outcome->dismissed) {
            return fail(Error::no_storage_access(fmt::format("the {} prompt was dismissed", method)));
        }
        return {};
    }

    Result<bool> locked(const std::string& path, const char* interface) {
        // Collections and items both have a Locked property, so the interface name is what tells
        // the two uses apart.
        auto reply = get_property(path, interface, "Locked");
        if (!reply) return fail(reply.error());
        Reader reader(reply->get());
        bool value = reader.variant([](Reader& r, DBusMessageIter* iter) { return r.boolean_in(iter); });
        if (!reader.ok()) return fail(bad_reply("the Locked property"));
        return value;
    }

    ~State() {
        // The destructor body runs before the members are destroyed, so the connection is still
        // open for this call. A State without a session skips it, and a failure has no one to go
        // to.
        if (connection && !session.empty()) (void)call(session, kSessionInterface, "Close");
    }
};

const char* algorithm_name(SessionAlgorithm algorithm) {
    switch (algorithm) {
        case SessionAlgorithm::DhAes: return "dh-ietf1024-sha256-aes128-cbc-pkcs7";
        case SessionAlgorithm::Plain: return "plain";
    }
    // Reached just for a value outside the enumeration; the switch covers both algorithms.
    return "plain";
}

SecretService::SecretService(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted after the definition of State, since moving and destroying the unique_ptr needs the
// complete type. A moved-from SecretService has no State and must not be called.
SecretService::SecretService(SecretService&&) noexcept = default;
SecretService& SecretService::operator=(SecretService&&) noexcept = default;
SecretService::~SecretService() = default;

namespace {

// A private connection to the session bus, registered: the address in DBUS_SESSION_BUS_ADDRESS,
// read on every call, else libdbus's default.
Result<Connection> open_session_bus() {
    static std::once_flag threads_ready;
    // Prepares libdbus for use from several threads before the first connection is opened;
    // call_once makes concurrent first callers wait for it.
    std::call_once(threads_ready, [] { dbus_threads_init_default(); });

    DBusError error;
    dbus_error_init(&error);
    // libdbus reads DBUS_SESSION_BUS_ADDRESS once per process for its bus helpers; read it here so
    // that each connection follows the current environment.
    DBusConnection* raw = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable is treated like an unset one and leads to libdbus's own lookup.
    if (address && *address) {
        raw = dbus_connection_open_private(address, &error);
        // A connection opened by address has to register with the bus before it can exchange
        // messages there. dbus_bus_get_private in the other branch does this itself.
        if (raw && !dbus_bus_register(raw, &error)) {
            // raw has no owner yet, so it is closed by hand. error keeps the reason for the
            // message below.
            dbus_connection_close(raw);
            dbus_connection_unref(raw);
            raw = nullptr;
        }
    } else {
        raw = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    }
    if (!raw) {
        std::string cause = fmt::format("cannot connect to the D-Bus session bus: {}",
                                        error.message ? error.message : "unknown failure");
        dbus_error_free(&error);
        return fail(Error::platform_failure(std::move(cause)));
    }
    // By default libdbus ends the process when a bus connection obtained from it drops. Switched
    // off, a lost bus becomes an error that the calls report.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    return Connection(raw);
}

}  // namespace

Result<SecretService> SecretService::connect(SessionAlgorithm preferred, std::chrono::milliseconds call_timeout) {
    auto connection = open_session_bus();
    if (!connection) return fail(connection.error());
    auto state = std::make_unique<State>();
    state->connection = std::move(*connection);
    // Set before open_session, so the limit covers the handshake too.
    state->call_timeout = call_timeout;
    auto opened = state->open_session(preferred);
    // Returning destroys the State, which closes the connection; as no session was stored, no
    // Close call is made.
    if (!opened) return fail(opened.error());
    return SecretService(std::move(state));
}

Result<void> SecretService::check_session_bus() {
    // The connection is closed again on return. Success shows that the bus accepts clients, not
    // that a Secret Service provider is running.
    auto connection = open_session_bus();
    if (!connection) return fail(connection.error());
    return {};
}

SessionAlgorithm SecretService::algorithm() const { return state_->algorithm; }

Result<SearchResult> SecretService::search_items(const Attributes& attributes) {
    auto reply = state_->call(kServicePath, kServiceInterface, "SearchItems",
                              [&](Writer& writer) { writer.attributes(attributes); });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    SearchResult result;
    // The service returns the unlocked paths first and the locked ones second. Both lists have the
    // same type, so swapped reads would go unnoticed by ok().
    result.unlocked = reader.object_paths();
    result.locked = reader.object_paths();
    if (!reader.ok()) return fail(bad_reply("Service.SearchItems"));
    return result;
}

Result<std::vector<std::string>> SecretService::search_collection(const std::string& collection,
                                                                  const Attributes& attributes) {
    auto reply = state_->call(collection, kCollectionInterface, "SearchItems",
                              [&](Writer& writer) { writer.attributes(attributes); });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    // Unlike the search across the service, this reply is one list that does not separate locked
    // items from unlocked ones.
    auto items = reader.object_paths();
    if (!reader.ok()) return fail(bad_reply("Collection.SearchItems"));
    return items;
}

Result<std::optional<std::string>> SecretService::read_alias(const std::string& alias) {
    auto reply = state_->call(kServicePath, kServiceInterface, "ReadAlias",
                              [&](Writer& writer) { writer.string(alias); });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    std::string path = reader.object_path();
    if (!reader.ok()) return fail(bad_reply("Service.ReadAlias"));
    // Gives three outcomes: an error, success without a value for an unset alias, and success with
    // the path.
    if (path == kNoObject) return std::optional<std::string>();
    return std::optional<std::string>(std::move(path));
}

Result<std::string> SecretService::create_collection(const std::string& label, const std::string& alias) {
    auto reply = state_->call(kServicePath, kServiceInterface, "CreateCollection", [&](Writer& writer) {
        writer.collection_properties(label);
        writer.string(alias);
    });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    std::string collection = reader.object_path();
    std::string prompt = reader.object_path();
    if (!reader.ok()) return fail(bad_reply("Service.CreateCollection"));
    // The service either creates the collection at once or returns "/" here together with a
    // prompt, whose signal then carries the path.
    if (collection != kNoObject) return collection;
    return state_->prompted_object(prompt, "the new collection");
}

Result<bool> SecretService::is_collection_locked(const std::string& collection) {
    return state_->locked(collection, kCollectionInterface);
}

Result<bool> SecretService::is_item_locked(const std::string& item) { return state_->locked(item, kItemInterface); }

Result<void> SecretService::unlock(const std::vector<std::string>& objects) {
    return state_->change_lock("Unlock", objects);
}

Result<void> SecretService::lock(const std::vector<std::string>& objects) {
    return state_->change_lock("Lock", objects);
}

Result<Bytes> SecretService::get_secret(const std::string& item) {
    // The session path tells the service which session's algorithm and key to use for the returned
    // secret.
    auto reply = state_->call(item, kItemInterface, "GetSecret",
                              [&](Writer& writer) { writer.object_path(state_->session); });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    auto secret = reader.secret();
    if (!reader.ok()) {
        // In a plain session these bytes may be the secret itself, so they are cleared before the
        // error is returned.
        wipe(secret.value);
        return fail(bad_reply("Item.GetSecret"));
    }
    // Without a session key the value already is the secret. Otherwise it is ciphertext, and
    // parameters holds its IV.
    if (!state_->key) return std::move(secret.value);
    auto plain = state_->key->decrypt(secret.parameters, secret.value);
    if (!plain) return fail(plain.error());
    return std::move(*plain);
}

namespace {

// A secret as it goes over the bus: the session's IV and the ciphertext, or no parameters and the
// caller's plain bytes when the session negotiated no encryption.
struct OutgoingSecret {
    Bytes parameters;
    Bytes encrypted;
    // Borrows the caller's bytes, so a plain session makes no extra copy in this struct. The
    // caller's buffer has to live until the request has been built.
    std::span<const std::uint8_t> plain;
    // Tells bytes() which of the two buffers to send.
    bool sealed = false;
    std::span<const std::uint8_t> bytes() const { return sealed ? std::span<const std::uint8_t>(encrypted) : plain; }
};

Result<OutgoingSecret> outgoing_secret(const std::optional<SessionKey>& key, std::span<const std::uint8_t> value) {
    OutgoingSecret secret{{}, {}, value, false};
    // parameters stays empty here, which is what a plain session puts on the wire.
    if (!key) return secret;
    auto sealed = key->encrypt(value);
    if (!sealed) return fail(sealed.error());
    secret.parameters = std::move(sealed->iv);
    secret.encrypted = std::move(sealed->ciphertext);
    secret.sealed = true;
    return secret;
}

}  // namespace

Result<void> SecretService::set_secret(const std::string& item, std::span<const std::uint8_t> value,
                                       const std::string& content_type) {
    auto secret = outgoing_secret(state_->key, value);
    if (!secret) return fail(secret.error());
    // The lambda runs inside call, before it returns, so capturing the local secret by reference
    // is sound.
    auto reply = state_->call(item, kItemInterface, "SetSecret", [&](Writer& writer) {
        writer.secret(state_->session, secret->parameters, secret->bytes(), content_type);
    });
    if (!reply) return fail(reply.error());
    return {};
}

Result<std::string> SecretService::create_item(const std::string& collection, const std::string& label,
                                               const Attributes& attributes, std::span<const std::uint8_t> value,
                                               bool replace, const std::string& content_type) {
    auto secret = outgoing_secret(state_->key, value);
    if (!secret) return fail(secret.error());
    auto reply = state_->call(collection, kCollectionInterface, "CreateItem", [&](Writer& writer) {
        // CreateItem expects properties, secret and replace flag in this order.
        writer.item_properties(label, attributes);
        writer.secret(state_->session, secret->parameters, secret->bytes(), content_type);
        writer.boolean(replace);
    });
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    std::string item = reader.object_path();
    std::string prompt = reader.object_path();
    if (!reader.ok()) return fail(bad_reply("Collection.CreateItem"));
    // As with a new collection, "/" means that the item comes out of a prompt, and its path is
    // read from the prompt's signal.
    if (item != kNoObject) return item;
    return state_->prompted_object(prompt, "the new item");
}

Result<std::string> SecretService::item_label(const std::string& item) {
    auto reply = state_->get_property(item, kItemInterface, "Label");
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    // An item with an empty label is a success with an empty string; just a value of another type
    // makes ok() false.
    std::string label = reader.variant([](Reader& r, DBusMessageIter* iter) { return r.text_in(iter); });
    if (!reader.ok()) return fail(bad_reply("the Label property"));
    return label;
}

Result<Attributes> SecretService::item_attributes(const std::string& item) {
    auto reply = state_->get_property(item, kItemInterface, "Attributes");
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    // The a{ss} dictionary sits inside the property's variant, so it is read through the inner
    // iterator.
    Attributes attributes = reader.variant([](Reader& r, DBusMessageIter* iter) { return r.attributes_in(iter); });
    if (!reader.ok()) return fail(bad_reply("the Attributes property"));
    return attributes;
}

Result<void> SecretService::delete_item(const std::string& item) {
    auto reply = state_->call(item, kItemInterface, "Delete");
    if (!reply) return fail(reply.error());
    Reader reader(reply->get());
    // Delete returns nothing but a prompt path; "/" means that the service asks for no
    // confirmation.
    std::string prompt = reader.object_path();
    if (!reader.ok()) return fail(bad_reply("Item.Delete"));
    if (prompt == kNoObject) return {};
    auto outcome = state_->run_prompt(prompt);
    if (!outcome) return fail(outcome.error());
    // A dismissed or timed-out prompt is reported as a failure, so success is not returned for a
    // deletion the user did not confirm. The signal's result is not needed.
    if (outcome->dismissed) return fail(Error::no_storage_access("the prompt of the deletion was dismissed"));
    return {};
}

}  // namespace quorvane::core::secret_service
