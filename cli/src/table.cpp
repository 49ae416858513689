/*
 * Pads text and formats numbers for aligned columns, with char_count measuring width so that
 * multi-byte characters do not shift them.
 */
#include "table.hpp"

#include <fmt/format.h>

namespace quorvane::cli {

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes (10xxxxxx) are skipped: "é" is two bytes but counts as 1.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string pad_right(std::string_view text, size_t width) {
    std::string out(text);
    size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, size_t width) {
    size_t n = char_count(text);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out.append(text);
    return out;
}

std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

}  // namespace quorvane::cli
