// The error type of the Secret Service client: seven kinds, each with its display text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace quorvane::core::secret_service {

enum class ErrorKind {
    PlatformFailure,  // "Platform secure storage failure: {cause}"
    NoStorageAccess,  // "Couldn't access platform secure storage: {cause}"
    NoEntry,          // "No matching entry found in secure storage"
    BadEncoding,      // "Data is not UTF-8 encoded"
    TooLong,          // "Attribute '{name}' is longer than platform limit of {limit} chars"
    Invalid,          // "Attribute {name} is invalid: {reason}"
    Ambiguous,        // "Entry is matched by {count} credentials: {list}"
};

// A failure of the store. Plain value; never carries a secret: causes are texts of the bus or of
// this client, and ambiguous matches are described by item path and label only.
class Error {
public:
    // Any store failure not named below: no session bus, no provider on it, D-Bus errors.
    static Error platform_failure(std::string cause) { return Error(ErrorKind::PlatformFailure, std::move(cause)); }
    // A locked object that could not be unlocked, a dismissed prompt, or no result for a listed object.
    static Error no_storage_access(std::string cause) { return Error(ErrorKind::NoStorageAccess, std::move(cause)); }
    static Error no_entry() { return Error(ErrorKind::NoEntry, {}); }
    static Error bad_encoding() { return Error(ErrorKind::BadEncoding, {}); }
    static Error too_long(std::string name, std::size_t limit);
    static Error invalid(std::string name, std::string reason);
    // `matches` describes each matching item, e.g. "/org/freedesktop/secrets/collection/login/3 (label)".
    static Error ambiguous(std::vector<std::string> matches);

    ErrorKind kind() const { return kind_; }
    // The underlying failure's text (platform failure, no storage access), the attribute name
    // (too long, invalid); empty otherwise.
    const std::string& cause() const { return cause_; }
    const std::vector<std::string>& matches() const { return matches_; }

    // The text shown to the user.
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
    ErrorKind kind_;
    std::string cause_;
    std::string detail_;  // the reason of Invalid
    std::size_t limit_ = 0;
    std::vector<std::string> matches_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace quorvane::core::secret_service
