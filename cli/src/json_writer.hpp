// A small JSON writer for the lines `watch` prints: values appended straight to a string, with the
// same text as nlohmann's compact dump under the settings the tool uses everywhere (no ASCII
// escaping of non-ASCII text, invalid UTF-8 replaced by U+FFFD). Pure; unit-tested against
// nlohmann over a table of values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::cli {

// A JSON string: '"', '\\' and the control characters below 0x20 escaped (\b \f \n \r \t, else
// \u00xx), valid UTF-8 copied as it is, each invalid sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// A JSON number in nlohmann's form for doubles ("187.2", "100.0", "1e+21", "1e-07", "-0.0");
// NaN and infinities as null.
void append_json_number(std::string& out, double value);
// Absent values as null too.
void append_json_number(std::string& out, const std::optional<double>& value);
void append_json_integer(std::string& out, int64_t value);
void append_json_unsigned(std::string& out, uint64_t value);

// Any JSON value, as compact_json writes it (kept raw values: their objects' members in their order).
void append_json_value(std::string& out, const nlohmann::json& value);
void append_json_value(std::string& out, const nlohmann::ordered_json& value);

// The members of one object, written as they are added. Names are the tool's own ASCII member
// names and are written unescaped.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    JsonObjectWriter(const JsonObjectWriter&) = delete;
    JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

    // Starts a member: its name and the colon; the value follows on `out()`.
    std::string& member(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    JsonObjectWriter& text(std::string_view name, std::string_view value) {
        append_json_string(member(name), value);
        return *this;
    }
    JsonObjectWriter& text(std::string_view name, const std::string& value) { return text(name, std::string_view(value)); }
    JsonObjectWriter& text(std::string_view name, const char* value) { return text(name, std::string_view(value)); }
    JsonObjectWriter& text(std::string_view name, const std::optional<std::string>& value) {
        if (value) append_json_string(member(name), *value);
        else member(name) += "null";
        return *this;
    }
    JsonObjectWriter& number(std::string_view name, const std::optional<double>& value) {
        append_json_number(member(name), value);
        return *this;
    }
    JsonObjectWriter& integer(std::string_view name, const std::optional<int64_t>& value) {
        if (value) append_json_integer(member(name), *value);
        else member(name) += "null";
        return *this;
    }
    JsonObjectWriter& boolean(std::string_view name, const std::optional<bool>& value) {
        member(name) += !value ? "null" : *value ? "true" : "false";
        return *this;
    }
    JsonObjectWriter& null(std::string_view name) {
        member(name) += "null";
        return *this;
    }
    // Ends the object ('}').
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace quorvane::cli
