// Small text helpers shared by the diagnostics and the reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Shortest text that reads back to the same double (1 -> "1", 0.01 -> "0.01", 1e21 -> "1e+21").
std::string shortest_number(double value);

// Shortest text that reads back to the same double, in plain digits, never with an exponent
// (100 -> "100", 2.5 -> "2.5", 1e21 -> "1000000000000000000000"); NaN and the infinities as {fmt}
// writes them ("nan", "inf").
std::string plain_number(double value);

// ASCII letters in capitals, every other byte as it is (Unicode letters: see the front end's own).
std::string ascii_upper(std::string_view text);

// Debug form of a number: shortest round-trip text, whole values keep ".0" (1 -> "1.0"),
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string debug_number(double value);

// Debug form of a text: in double quotes, with \" \\ \n \r \t escaped and the other control
// characters as \u{hex}: C0, DEL and the C1 controls U+0080..U+009F (\u{1b}, \u{7f}, \u{9b}).
std::string debug_text(std::string_view value);

// Debug forms of optional values: Some(...) or None.
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_optional(const std::optional<double>& value);

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& values);
// {"k": "v", ...} in key order.
std::string debug_map(const std::map<std::string, std::string>& values);
// {"outer": {"k": "v"}, ...}
std::string debug_map(const std::map<std::string, std::map<std::string, std::string>>& values);

}  // namespace quorvane::core
