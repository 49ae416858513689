// Fixed-width text columns. Widths count characters (code points), not bytes, and are minimum
// widths: a longer value is printed whole.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

size_t char_count(std::string_view text);
std::string pad_right(std::string_view text, size_t width);  // left-aligned
std::string pad_left(std::string_view text, size_t width);   // right-aligned
// Fixed-point with exactly `decimals` decimals, no grouping.
std::string fixed(double value, int decimals);

}  // namespace quorvane::cli
