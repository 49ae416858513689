#include "dxtrade/requests.hpp"

#include <openssl/rand.h>

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::core::dxtrade {

Uuid random_uuid() {
    Uuid uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
        std::random_device device;
        for (auto& byte : uuid) byte = static_cast<uint8_t>(device());
    }
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string uuid_text(const Uuid& uuid) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02x}", uuid[i]);
    }
    return text;
}

int request_id_number(const Uuid& uuid) {
    // Horner's scheme modulo 9000 gives the remainder of the whole 128-bit number.
    unsigned remainder = 0;
    // The remainder stays below 9000, so each step is at most 8999 * 256 + 255 = 2303999 and
    // cannot overflow. A UUID whose last two bytes are 0x27 0x10 and the rest zero gives 39, then
    // 10000 % 9000 = 1000, so the result is 2000.
    for (uint8_t byte : uuid) remainder = (remainder * 256 + byte) % 9000;
    return static_cast<int>(remainder) + 1000;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string query;
    for (const auto& [name, value] : parameters) {
        // An empty list gives an empty string without a "?".
        query += query.empty() ? "?" : "&";
        query += name;
        query += '=';
        query += net::url_encode_component(value);
    }
    return query;
}

std::string cut_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested before the next character is taken, so a text of exactly `limit` characters comes
        // back whole.
        if (count == limit) return std::string(text.substr(0, i));
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(text);
}

Result<std::string> answer_text(const net::HttpResponse& response) {
    auto text = response.body_text();
    if (!text) return fail(Error::io("stream did not contain valid UTF-8").with_cause(Error::Cause::Transient));
    return std::string(*text);
}

std::optional<std::string> refusal_reason(std::string_view body) {
    // Text that is not JSON gives a discarded value, which fails the object test below like an
    // array does.
    const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto status = value.find("status");
    if (status == value.end() || !status->is_string()) return std::nullopt;
    const auto& word = status->get_ref<const std::string&>();
    if (word != "FAILED" && word != "ERROR") return std::nullopt;
    const auto message = value.find("message");
    return message != value.end() && message->is_string() ? message->get<std::string>() : "unknown error";
}

}  // namespace quorvane::core::dxtrade
