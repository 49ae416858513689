// Text helpers shared by the history, lookup and locate commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::cli {

// The first `count` characters (code points) of a UTF-8 text; the whole text when shorter.
std::string first_chars(std::string_view text, size_t count);

// An absent text shows as "?".
const std::string& or_unknown(const std::optional<std::string>& text);

// Full Unicode upper-casing with the root locale ("straße" -> "STRASSE"); no trimming. Ill-formed
// UTF-8 sequences become U+FFFD.
std::string to_upper_unicode(std::string_view text);

// Whether two texts are equal with ASCII letters folded to lower case (same length required).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Pretty JSON with two blanks per level. Ill-formed UTF-8 inside strings is written as U+FFFD
// rather than failing, so no record is ever dropped from the output.
std::string pretty_json(const nlohmann::ordered_json& value);
// The same on one line, without white space.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace quorvane::cli
