// CSV output (RFC 4180): the field quoting shared by the order-history and report outputs, and
// documents whose columns are the keys of JSON rows, so that a report's CSV and JSON forms name
// and hold the same values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::cli {

// A field holding a comma, a double quote, CR or LF is quoted, its quotes doubled; others are
// written as they are.
std::string csv_field(std::string_view value);
// An absent text is the empty field.
std::string csv_field(const std::optional<std::string>& value);

// A CSV document: a header line, then one line per row, each line ending with a line feed.
// The columns are the keys of `columns`, in order; an object value there stands for its own keys,
// written as "key.subkey" (so {"a": 1, "b": {"c": null}} gives the columns a and b.c). Each row is
// read along those paths:
// - null, or a path that leads through a missing key or a non-object: the empty field;
// - a text: the text; true/false: true, false;
// - an integer: its decimal digits; a fraction: the shortest text that reads back to the same
//   value, without exponent (an infinity or NaN, which a JSON row does not hold, gives the empty
//   field);
// - an array or object: its compact JSON text.
// Texts, arrays and objects are quoted as csv_field does.
std::string csv_document(const nlohmann::ordered_json& columns, const std::vector<nlohmann::ordered_json>& rows);

}  // namespace quorvane::cli
