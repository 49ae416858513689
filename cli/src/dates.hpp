// Dates and times of the order-history commands: the strict YYYY-MM-DD parser, the trading
// time zone (America/New_York from the system's time-zone database), the request bounds and
// their renderings. Pure functions; the clock is always passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

namespace quorvane::cli {

// Why a date text was refused; reason_text() gives the words shown to the user.
enum class DateParseError {
    OutOfRange,    // a field outside its range: month 13, day 32, day 0
    Impossible,    // every field in range but no such date: 2024-02-30
    NotEnough,     // a field missing for a unique date (the fixed form always has all three)
    Invalid,       // a character where a digit or the hyphen belongs
    TooShort,      // the text ends before the form is complete
    TooLong,       // something follows the day
};

std::string_view reason_text(DateParseError error);

// Reads exactly four year digits, '-', two month digits, '-', two day digits, nothing before or
// after. Fields are range-checked as they are read; trailing text is reported before the existence
// of the date is checked (2024-02-30x is trailing input, 2024-13-01x out of range).
std::expected<date::year_month_day, DateParseError> parse_date(std::string_view text);

// The trading time zone, or nullptr when the system database lacks it.
const date::time_zone* new_york_zone();

// A wall-clock time of `zone` as milliseconds since the epoch: the earlier instant when the time
// occurs twice, nothing when it does not exist (skipped by a daylight-saving change).
std::optional<int64_t> local_to_epoch_ms(const date::time_zone& zone, date::local_time<std::chrono::milliseconds> time);

// The calendar date of the machine's local time zone (TZ, else /etc/localtime) at `now`.
date::year_month_day local_date(std::chrono::system_clock::time_point now);

// "2024-05-03 03:59:59.999 UTC"; the ".mmm" only when the milliseconds are not zero; the empty
// text outside the years -262144 to 262143.
std::string format_utc_bound(int64_t ms);

// "2024-05-01 00:00:00 EDT": the instant as New York date, time and zone abbreviation.
std::string format_new_york(const date::time_zone& zone, int64_t ms);

// "2024-05-01 10:23:45.123456789 +02:00": machine-local date and time with nanoseconds and offset.
std::string format_local_now(std::chrono::system_clock::time_point now);

int64_t epoch_ms(std::chrono::system_clock::time_point time);

struct HistoryBounds {
    int64_t from = 0;
    int64_t to = 0;
};

// The order-history request bounds. `from` absent: midnight of `today` in New York; given: midnight
// of that date. `to` absent: `now`; given: 23:59:59.999 of that date, or `now` when that time does
// not exist. Fails with the standard-error line to print.
std::expected<HistoryBounds, std::string> order_history_bounds(const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to,
                                                               std::chrono::system_clock::time_point now,
                                                               date::year_month_day today);

// Midnight at the start of `today` in New York; fails with "failed to compute midnight ET".
std::expected<int64_t, std::string> start_of_day_new_york(date::year_month_day today);

}  // namespace quorvane::cli
