// A credential in the Secret Service: one secret, found by service, user and target, in the
// item form that keyring libraries use, so that items stored by other clients are found too:
//
//   attributes  service, username (the user), target, application
//   label       "{user}@{service}:{target} (quorvane-secret-service v1)"
//   collection  the one behind the alias named by the target ("default": the default collection)
//
// Building a Credential does not contact the store; each operation opens its own connection and
// session (SecretService) and closes them before it returns, unless the caller passes one it holds.
// Safe to use from several threads (a SecretService itself belongs to one thread at a time).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret_service/secret_service.hpp"

namespace quorvane::core::secret_service {

inline constexpr const char* kApplication = "quorvane-secret-service";
inline constexpr const char* kLabelSuffix = "(quorvane-secret-service v1)";
inline constexpr const char* kDefaultTarget = "default";

class Credential {
public:
    // No target means "default". An empty target is invalid ("Attribute target is invalid: cannot be empty").
    static Result<Credential> create(std::string service, std::string user,
                                     std::optional<std::string> target = std::nullopt);

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }
    const std::string& target() const { return target_; }
    const std::string& label() const { return label_; }
    // The attributes a new item gets: service, username, target and application.
    Attributes attributes() const;

    // Stores the secret: replaces the secret of the one matching item, or creates an item in the
    // target's collection (unlocking it first, creating it when the alias is unset) when none
    // matches. Several matches: ambiguous.
    Result<void> set_secret(std::span<const std::uint8_t> secret) const;
    Result<void> set_password(std::string_view password) const;
    // The same through a connection the caller already holds.
    Result<void> set_secret(SecretService& service, std::span<const std::uint8_t> secret) const;

    // As set_secret, but several matching items are deleted first instead of failing, so that
    // afterwards exactly one item holds the secret.
    Result<void> replace_secret(SecretService& service, std::span<const std::uint8_t> secret) const;

    // The secret of the one matching item, unlocked first when locked. No match: no entry;
    // several: ambiguous.
    Result<Bytes> get_secret() const;
    // As get_secret, and the secret must be UTF-8 text (else bad encoding).
    Result<std::string> get_password() const;
    // The same through a connection the caller already holds, so that several reads share one
    // connection and session.
    Result<Bytes> get_secret(SecretService& service) const;
    Result<std::string> get_password(SecretService& service) const;

    // Deletes the one matching item. No match: no entry; several: ambiguous.
    Result<void> delete_credential() const;
    // Deletes every matching item, unlocking the locked ones first (which may prompt the user).
    // Returns how many were deleted; none is not an error.
    Result<std::size_t> delete_all(SecretService& service) const;

    // Matching: items whose service, username and target attributes match; when none does and the
    // target is "default", the items of the default collection that match service and username
    // alone (items stored without a target). Returns the item paths.
    Result<std::vector<std::string>> matching_items(SecretService& service) const;

private:
    Credential(std::string service, std::string user, std::string target);
    Result<std::string> unique_item(SecretService& service) const;

    std::string service_;
    std::string user_;
    std::string target_;
    std::string label_;
};

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::core::secret_service
