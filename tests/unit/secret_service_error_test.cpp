/*
 * Pins the kind and the display text of errors made by the Error factories, with one table row for
 * each factory used. Other tests and callers see these texts word for word, so a change in wording
 * shows up here first.
 */
#include <gtest/gtest.h>

#include "secret_service/error.hpp"

namespace quorvane::core::secret_service {
namespace {

// One row: the error as its factory built it, and what kind() and display() must return for it.
struct DisplayCase {
    Error error;
    ErrorKind kind;
    const char* text;
};

TEST(SecretServiceError, DisplayTexts) {
    const DisplayCase cases[] = {
        {Error::platform_failure("bus gone"), ErrorKind::PlatformFailure, "Platform secure storage failure: bus gone"},
        {Error::no_storage_access("prompt dismissed"), ErrorKind::NoStorageAccess,
         "Couldn't access platform secure storage: prompt dismissed"},
        {Error::no_entry(), ErrorKind::NoEntry, "No matching entry found in secure storage"},
        {Error::bad_encoding(), ErrorKind::BadEncoding, "Data is not UTF-8 encoded"},
        {Error::too_long("service", 32), ErrorKind::TooLong,
         "Attribute 'service' is longer than platform limit of 32 chars"},
        {Error::invalid("target", "cannot be empty"), ErrorKind::Invalid, "Attribute target is invalid: cannot be empty"},
        {Error::ambiguous({"/a/1 (x)", "/a/2 (y)"}), ErrorKind::Ambiguous,
         "Entry is matched by 2 credentials: [/a/1 (x), /a/2 (y)]"},
    };
    // EXPECT_ lets the loop go on, so one run shows every wrong row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

}  // namespace
}  // namespace quorvane::core::secret_service
