/*
 * Turns numbers, strings and containers into text. Two number forms differ in whether an exponent
 * may appear, and the debug forms add quotes, escapes and Some/None wrappers, each built from the
 * simpler ones below it.
 */
#include "quorvane/core/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace quorvane::core {

std::string shortest_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a format or precision, to_chars gives the shortest text that reads back as the same
    // double, so 0.1 stays "0.1" and 1e21 becomes "1e+21". That always fits in 64 bytes, so the
    // error code is not checked.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string plain_number(double value) {
    // The longest fixed form of a double (the smallest subnormal) has about 330 characters.
    char buffer[512];
    // The fixed format rules out an exponent: 1e21 comes out as a 1 followed by 21 zeros.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // Only a to z change, regardless of locale. Bytes of multi-byte UTF-8 characters pass through
    // untouched.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string debug_number(double value) {
    std::string text = shortest_number(value);
    // Marks whole numbers as floating point: 100 becomes "100.0", while "1e+21" is left alone. The
    // finite check keeps "NaN" and "inf" free of the suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string debug_text(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The C1 controls U+0080..U+009F (in UTF-8 0xC2 0x80..0x9F) are escaped like the C0 ones.
        if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative,
                // count as below 0x20 and break UTF-8 text apart.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_text(*value) + ")" : "None";
}

std::string debug_optional(const std::optional<double>& value) {
    return value ? "Some(" + debug_number(*value) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(values[i]);
    }
    return out + "]";
}

std::string debug_map(const std::map<std::string, std::string>& values) {
    std::string out = "{";
    bool first = true;
    // std::map iterates in key order, so equal maps give equal text, for example {"a": "1", "b":
    // "2"}.
    for (const auto& [key, value] : values) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(key) + ": " + debug_text(value);
    }
    return out + "}";
}

std::string debug_map(const std::map<std::string, std::map<std::string, std::string>>& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, inner] : values) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(key) + ": " + debug_map(inner);
    }
    return out + "}";
}

}  // namespace quorvane::core
