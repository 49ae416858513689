// A small client of the freedesktop.org Secret Service (org.freedesktop.secrets) over the D-Bus
// session bus, on libdbus-1. The only code of the project that knows libdbus.
//
// One SecretService value owns one private bus connection and one open session. Every call is a
// blocking exchange with the service; calls that may need the user (unlock, create) follow the
// service's prompt until its Completed signal arrives. Not safe for concurrent use of one value;
// separate values may be used from separate threads.
//
// Secrets travel encrypted ("dh-ietf1024-sha256-aes128-cbc-pkcs7") unless the provider does not
// offer that algorithm, in which case the session falls back to "plain". No secret ever appears
// in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "secret_service/dh_session.hpp"
#include "secret_service/error.hpp"

namespace quorvane::core::secret_service {

using Attributes = std::map<std::string, std::string>;

enum class SessionAlgorithm {
    DhAes,  // "dh-ietf1024-sha256-aes128-cbc-pkcs7"
    Plain,  // "plain"
};

// The algorithm's name on the wire.
const char* algorithm_name(SessionAlgorithm algorithm);

// Matches of Service.SearchItems, as object paths.
struct SearchResult {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// Time-outs of the exchanges with the service: a method call, and a prompt left to the user.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(25);
inline constexpr std::chrono::milliseconds kPromptTimeout = std::chrono::minutes(5);

inline constexpr const char* kDefaultAlias = "default";
inline constexpr const char* kTextContentType = "text/plain";

class SecretService {
public:
    // Connects to the session bus (the address in DBUS_SESSION_BUS_ADDRESS, read on every call,
    // else libdbus's default) and opens a session with `preferred`; when that is the encrypted
    // algorithm and the provider answers NotSupported, with "plain" instead.
    // Failures: platform failure (no bus, no provider, D-Bus or key-exchange errors).
    // `call_timeout` bounds each method call of this value (prompts keep kPromptTimeout).
    static Result<SecretService> connect(SessionAlgorithm preferred = SessionAlgorithm::DhAes,
                                         std::chrono::milliseconds call_timeout = kCallTimeout);

    // Connects to the session bus as connect() does and closes the connection again, asking no
    // service: whether the bus itself can be reached. Failure: platform failure.
    static Result<void> check_session_bus();

    SecretService(SecretService&&) noexcept;
    SecretService& operator=(SecretService&&) noexcept;
    // Closes the session and the connection.
    ~SecretService();

    SessionAlgorithm algorithm() const;

    // Service.SearchItems over every collection.
    Result<SearchResult> search_items(const Attributes& attributes);
    // Collection.SearchItems within one collection.
    Result<std::vector<std::string>> search_collection(const std::string& collection, const Attributes& attributes);

    // The collection behind an alias, or nothing when the alias is unset.
    Result<std::optional<std::string>> read_alias(const std::string& alias);
    // Creates a collection with `label` under `alias` (may prompt the user).
    Result<std::string> create_collection(const std::string& label, const std::string& alias);

    Result<bool> is_collection_locked(const std::string& collection);
    Result<bool> is_item_locked(const std::string& item);

    // Service.Unlock of collections or items, following the prompt when the service shows one.
    // A dismissed or unanswered prompt gives no storage access.
    Result<void> unlock(const std::vector<std::string>& objects);
    // Service.Lock, following a prompt likewise.
    Result<void> lock(const std::vector<std::string>& objects);

    // The item's secret, decrypted. Locked item or vanished item: no storage access.
    Result<Bytes> get_secret(const std::string& item);
    Result<void> set_secret(const std::string& item, std::span<const std::uint8_t> value,
                            const std::string& content_type = kTextContentType);

    // Collection.CreateItem with label and attributes; `replace` lets the service replace an item
    // with the same attributes. Returns the item's path (may prompt the user).
    Result<std::string> create_item(const std::string& collection, const std::string& label,
                                    const Attributes& attributes, std::span<const std::uint8_t> value,
                                    bool replace, const std::string& content_type = kTextContentType);

    Result<std::string> item_label(const std::string& item);
    Result<Attributes> item_attributes(const std::string& item);
    // Item.Delete (may prompt the user).
    Result<void> delete_item(const std::string& item);

private:
    struct State;
    explicit SecretService(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::core::secret_service
