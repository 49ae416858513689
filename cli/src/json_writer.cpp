#include "json_writer.hpp"

#include <charconv>
#include <cmath>

namespace quorvane::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 sequence that starts at text[at] (a byte of 0x80 or more),
// or 0 when it is not one; `bad` is then the count of bytes of the rejected start (at least 1): a
// lead byte that cannot start a sequence is dropped alone, a sequence cut short is dropped up to
// the byte that broke it, which is read again.
size_t utf8_sequence(std::string_view text, size_t at, size_t& bad) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) length = 2;
    else if (lead == 0xE0) length = 3, second_low = 0xA0;
    else if (lead == 0xED) length = 3, second_high = 0x9F;
    else if (in(lead, 0xE1, 0xEF)) length = 3;
    else if (lead == 0xF0) length = 4, second_low = 0x90;
    else if (lead == 0xF4) length = 4, second_high = 0x8F;
    else if (in(lead, 0xF1, 0xF3)) length = 4;
    else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) {
            bad = text.size() - at;
            return 0;
        }
        const auto c = static_cast<unsigned char>(text[at + i]);
        const bool fits = i == 1 ? in(c, second_low, second_high) : in(c, 0x80, 0xBF);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
    }
    }
}

template <typename Json>
void append_any(std::string& out, const Json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::number_integer: append_json_integer(out, value.template get<int64_t>()); return;
    case Type::number_unsigned: append_json_unsigned(out, value.template get<uint64_t>()); return;
    case Type::number_float: append_json_number(out, value.template get<double>()); return;
    case Type::string: append_json_string(out, value.template get_ref<const std::string&>()); return;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            append_any(out, element);
        }
        out += ']';
        return;
    }
    case Type::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, name);
            out += ':';
            append_any(out, member);
        }
        out += '}';
        return;
    }
    case Type::binary:
    case Type::discarded: break;
    }
    // Values a parse never yields: as the library writes them.
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t plain_from = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + plain_from, i - plain_from);
        if (c < 0x80) {
            append_escape(out, c);
            ++i;
        } else {
            size_t bad = 0;
            if (const size_t length = utf8_sequence(text, i, bad); length > 0) {
                out.append(text.data() + i, length);
                i += length;
            } else {
                out += kReplacement;
                i += bad;
            }
        }
        plain_from = i;
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // nlohmann's own double formatting (Grisu2 and its rules for exponents and whole numbers):
    // std::to_chars' shortest form picks other digits for some values (2.3332846908580168e+16 is
    // 2.333284690858017e+16 there), and the lines must read as the rest of the tool's JSON does.
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

void append_json_number(std::string& out, const std::optional<double>& value) {
    if (value) append_json_number(out, *value);
    else out += "null";
}

void append_json_integer(std::string& out, int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_unsigned(std::string& out, uint64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_value(std::string& out, const nlohmann::json& value) { append_any(out, value); }
void append_json_value(std::string& out, const nlohmann::ordered_json& value) { append_any(out, value); }

}  // namespace quorvane::cli
