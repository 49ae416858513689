// The JSON writer of watch's lines against nlohmann's compact dump with the tool's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "json_writer.hpp"
#include "request_text.hpp"

namespace quorvane::cli {
namespace {

std::string reference(const nlohmann::ordered_json& value) { return compact_json(value); }

std::string number_text(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

std::string string_text(std::string_view value) {
    std::string out;
    append_json_string(out, value);
    return out;
}

TEST(JsonWriter, NumbersAsNlohmannWritesThem) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.1, 1e21, 1e-7, -0.0, 0.0, 187.2, 100.0, 123456789012345678.0, 0.30000000000000004,
                            1e15, 1e16, 999999999999999.0, 1e-4, 1e-5, 0.00012345, 123.456e-10, -1.5, 5e-324,
                            std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 1e100,
                            2.3332846908580168e16, 1234567.0, -187.25, 42.0, 1.0 / 3.0};
    for (double value : cases) EXPECT_EQ(number_text(value), reference(value)) << value;
    // NaN and infinities are null, as the reports write them (nlohmann writes them null too).
    for (double value : {std::nan(""), kInf, -kInf}) {
        EXPECT_EQ(number_text(value), "null");
        EXPECT_EQ(number_text(value), reference(value));
    }
    std::string absent;
    append_json_number(absent, std::optional<double>());
    EXPECT_EQ(absent, "null");

    // Many more: bit patterns and prices with cents, where shortest-digit formatting and
    // nlohmann's differ now and then.
    std::mt19937_64 random(20261231);
    for (int i = 0; i < 200000; ++i) {
        double value;
        const uint64_t bits = random();
        if (i % 2) std::memcpy(&value, &bits, sizeof value);
        else value = static_cast<double>(bits % 100000000) / 100.0;
        ASSERT_EQ(number_text(value), std::isfinite(value) ? reference(value) : "null") << value;
    }
}

TEST(JsonWriter, IntegersAsNlohmannWritesThem) {
    for (int64_t value : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
        std::string out;
        append_json_integer(out, value);
        EXPECT_EQ(out, reference(value));
    }
    std::string out;
    append_json_unsigned(out, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out, reference(std::numeric_limits<uint64_t>::max()));
}

TEST(JsonWriter, StringsEscapedAsNlohmannEscapesThem) {
    const std::string cases[] = {
        "",
        "AAPL",
        "say \"hi\" \\ bye /",
        std::string("nul\0byte", 8),
        "\b\f\n\r\t\x01\x1f\x7f",
        "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88",  // 2-, 3- and 4-byte sequences
        "\x80",                                        // a lone continuation byte
        "\xC0\xAF",                                    // overlong
        "\xC3",                                        // cut at the end
        "a\xE2\x82",                                   // cut at the end after two bytes
        "\xE2\x82z",                                   // broken by an ASCII byte
        "\xE0\x80\x80",                                // overlong three bytes
        "\xED\xA0\x80",                                // a surrogate
        "\xF4\x90\x80\x80",                            // past U+10FFFF
        "\xF5\xFF\xFE",                                // never valid
        "\xC3\xC3\xA9",                                // a lead byte broken by another lead byte
        "\xC2\x85 next line",                          // C1 control: valid UTF-8, kept
    };
    for (const auto& text : cases) EXPECT_EQ(string_text(text), reference(text)) << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);

    // Random bytes, weighted to the bytes that start, continue and break sequences.
    std::mt19937 random(7);
    const unsigned char interesting[] = {0x00, 0x1F, 0x20, '"', '\\', 'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1,
                                         0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 100000; ++i) {
        std::string text(random() % 12, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 3 ? interesting[random() % std::size(interesting)] : random() % 256);
        ASSERT_EQ(string_text(text), reference(text)) << i;
    }
}

TEST(JsonWriter, AnyValueAsCompactJsonWritesIt) {
    const auto kept = nlohmann::json::parse(R"({"z":1,"a":[true,null,-2,18446744073709551615,0.5,"x\ny"],"m":{}})");
    const auto ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":[],"b":{"k":"v"},"e":[[]]})");
    for (const auto& value : {kept, nlohmann::json(nullptr), nlohmann::json(1e21), nlohmann::json::array()}) {
        std::string out;
        append_json_value(out, value);
        EXPECT_EQ(out, reference(nlohmann::ordered_json(value)));
    }
    std::string out;
    append_json_value(out, ordered);
    EXPECT_EQ(out, reference(ordered));
}

TEST(JsonWriter, ObjectMembersInTheOrderWritten) {
    std::string out;
    JsonObjectWriter object(out);
    object.text("a", std::string("x")).text("b", std::optional<std::string>()).number("c", 1.0).integer("d", 7)
        .boolean("e", false).boolean("f", std::optional<bool>()).null("g");
    object.close();
    EXPECT_EQ(out, R"({"a":"x","b":null,"c":1.0,"d":7,"e":false,"f":null,"g":null})");
}

}  // namespace
}  // namespace quorvane::cli
