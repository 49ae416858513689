/*
 * Builds the errors that carry more than a kind and a cause, and turns an error into its
 * user-facing text. The factories fill the extra field that display reads for the same kind, so
 * both must change together.
 */
#include "secret_service/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::core::secret_service {

Error Error::too_long(std::string name, std::size_t limit) {
    Error error(ErrorKind::TooLong, std::move(name));
    error.limit_ = limit;
    return error;
}

Error Error::invalid(std::string name, std::string reason) {
    Error error(ErrorKind::Invalid, std::move(name));
    error.detail_ = std::move(reason);
    return error;
}

Error Error::ambiguous(std::vector<std::string> matches) {
    Error error(ErrorKind::Ambiguous, {});
    error.matches_ = std::move(matches);
    return error;
}

std::string Error::display() const {
    // There is no default case, so a compiler can warn about a kind without a text. Values outside
    // the enumeration reach the empty string at the end.
    switch (kind_) {
        case ErrorKind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", cause_);
        case ErrorKind::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", cause_);
        case ErrorKind::NoEntry: return "No matching entry found in secure storage";
        case ErrorKind::BadEncoding: return "Data is not UTF-8 encoded";
        case ErrorKind::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars", cause_, limit_);
        case ErrorKind::Invalid: return fmt::format("Attribute {} is invalid: {}", cause_, detail_);
        case ErrorKind::Ambiguous:
            // Matches "a" and "b" give "Entry is matched by 2 credentials: [a, b]".
            return fmt::format("Entry is matched by {} credentials: [{}]", matches_.size(), fmt::join(matches_, ", "));
    }
    return {};
}

}  // namespace quorvane::core::secret_service
