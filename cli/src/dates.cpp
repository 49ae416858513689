/*
 * Converts calendar dates into the epoch-millisecond bounds of a request, and instants into text.
 * order_history_bounds ties the steps together: parse_date checks a given text, local_to_epoch_ms
 * places the New York wall-clock time on the UTC line, and start_of_day_new_york supplies the
 * start when no date is given. New York time rules the bounds, while the machine's own zone gives
 * the current date and the local time stamp. Exceptions of the zone library are caught here and
 * become a null pointer, an empty optional or an empty text, so callers test the result instead.
 */
#include "dates.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

// The zone rules come from the system's tzdata; the library must never try to fetch a database.
static_assert(USE_OS_TZDB == 1 && HAS_REMOTE_API == 0, "date/tz must be built against the system tzdata");

namespace quorvane::cli {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kMinYear = -262'144;
constexpr int64_t kMaxYear = 262'143;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Cursor {
    std::string_view rest;

    // `count` ASCII digits as a number.
    std::expected<int, DateParseError> digits(size_t count) {
        // The callers ask for at most four digits, so the value stays within 9999 and cannot
        // overflow. Running out of text is told apart from a wrong character: "2024-1" ends as
        // TooShort, "2024-1x" as Invalid.
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (rest.empty()) return std::unexpected(DateParseError::TooShort);
            if (!is_digit(rest.front())) return std::unexpected(DateParseError::Invalid);
            value = value * 10 + (rest.front() - '0');
            rest.remove_prefix(1);
        }
        return value;
    }

    std::expected<void, DateParseError> hyphen() {
        if (rest.empty()) return std::unexpected(DateParseError::TooShort);
        if (rest.front() != '-') return std::unexpected(DateParseError::Invalid);
        rest.remove_prefix(1);
        return {};
    }
};

// C++ division rounds toward zero, which would put instants before 1970 on the wrong day. For -1 /
// 86400000 the quotient is 0 with remainder -1; the signs differ, so the result is lowered to -1.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, on 64-bit years.
Civil civil_from_days(int64_t z) {
    // Moves day zero from 1970-01-01 to 0000-03-01. With years starting in March the leap day is
    // the last day of a year, so month lengths need no leap-year case. An era is the 400-year
    // cycle of 146097 days.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of the day of the era before dividing by 365. For 1970-01-01 the day
    // of the era is 135080, and (135080 - 92 + 3 - 0) / 365 gives year 369 of era 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0 here. Day 306 of the year gives month 10, which becomes
    // January, and day 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 4 * 400 + 1 = 1970.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The width counts the minus sign, so a negative year needs five places to keep four digits: -1
// becomes "-0001" and 5 becomes "0005".
std::string year_text(int64_t year) { return year < 0 ? fmt::format("{:05}", year) : fmt::format("{:04}", year); }

}  // namespace

std::string_view reason_text(DateParseError error) {
    switch (error) {
        case DateParseError::OutOfRange: return "input is out of range";
        case DateParseError::Impossible: return "no possible date and time matching input";
        case DateParseError::NotEnough: return "input is not enough for unique date and time";
        case DateParseError::Invalid: return "input contains invalid characters";
        case DateParseError::TooShort: return "premature end of input";
        case DateParseError::TooLong: return "trailing input";
    }
    // Reached only by a value that is none of the enumerators; it keeps the function from ending
    // without a result.
    return "input contains invalid characters";
}

std::expected<date::year_month_day, DateParseError> parse_date(std::string_view text) {
    Cursor cursor{text};
    auto year = cursor.digits(4);
    if (!year) return std::unexpected(year.error());
    if (auto sep = cursor.hyphen(); !sep) return std::unexpected(sep.error());
    auto month = cursor.digits(2);
    if (!month) return std::unexpected(month.error());
    // The range is checked before the next hyphen is read, so "2024-13" is reported as out of
    // range and not as too short.
    if (*month < 1 || *month > 12) return std::unexpected(DateParseError::OutOfRange);
    if (auto sep = cursor.hyphen(); !sep) return std::unexpected(sep.error());
    auto day = cursor.digits(2);
    if (!day) return std::unexpected(day.error());
    if (*day < 1 || *day > 31) return std::unexpected(DateParseError::OutOfRange);
    if (!cursor.rest.empty()) return std::unexpected(DateParseError::TooLong);
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    // The checks above let day 31 through for every month; this one knows the month lengths and
    // leap years.
    if (!ymd.ok()) return std::unexpected(DateParseError::Impossible);
    return ymd;
}

// The pointer refers to an entry of the library's zone database, so the caller must not delete it.
// locate_zone throws for an unknown name, which becomes a null pointer here.
const date::time_zone* new_york_zone() {
    try {
        return date::locate_zone("America/New_York");
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<int64_t> local_to_epoch_ms(const date::time_zone& zone,
                                         date::local_time<std::chrono::milliseconds> time) {
    try {
        // The zone lookup works on whole seconds, so the time is floored for the lookup alone; the
        // subtraction below keeps the milliseconds. UTC is local time minus offset: midnight in
        // New York at offset -4 h is 04:00 UTC.
        const auto info = zone.get_info(date::floor<std::chrono::seconds>(time));
        if (info.result == date::local_info::nonexistent) return std::nullopt;
        // Unique: the only offset; ambiguous: `first` is the period before the change, the earlier instant.
        const auto utc = time.time_since_epoch() - std::chrono::duration_cast<std::chrono::milliseconds>(info.first.offset);
        return utc.count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

date::year_month_day local_date(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The C structure counts years from 1900 and months from 0.
    return date::year{local.tm_year + 1900} / date::month{static_cast<unsigned>(local.tm_mon + 1)} /
           date::day{static_cast<unsigned>(local.tm_mday)};
}

std::string format_utc_bound(int64_t ms) {
    // Flooring keeps the time of day between 0 and 86399999 for negative input too: -1 ms is day
    // -1 with 86399999 ms left, shown as 1969-12-31 23:59:59.999 UTC.
    const int64_t days = floor_div(ms, kMsPerDay);
    const int64_t of_day = ms - days * kMsPerDay;
    const Civil civil = civil_from_days(days);
    if (civil.year < kMinYear || civil.year > kMaxYear) return "";
    const int64_t seconds = of_day / 1000;
    const int64_t millis = of_day % 1000;
    std::string text = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year_text(civil.year), civil.month, civil.day,
                                   seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (millis != 0) text += fmt::format(".{:03}", millis);
    return text + " UTC";
}

std::string format_new_york(const date::time_zone& zone, int64_t ms) {
    try {
        // The library prints a fraction for %S when the time is finer than a second, so the
        // instant is floored to seconds first.
        const date::sys_seconds instant{date::floor<std::chrono::seconds>(std::chrono::milliseconds{ms})};
        return date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(&zone, instant));
    } catch (const std::exception&) {
        return "";
    }
}

std::string format_local_now(std::chrono::system_clock::time_point now) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Floored so that the fraction is not negative for a clock before 1970; the nine-digit field
    // relies on that.
    const int64_t whole = floor_div(nanos, 1'000'000'000);
    const int64_t fraction = nanos - whole * 1'000'000'000;
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff;
    // The sign is split off so that hours and minutes are both taken from a positive number:
    // -12600 seconds gives 3 and 30, written "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction,
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

int64_t epoch_ms(std::chrono::system_clock::time_point time) {
    // Rounds down, not toward zero, so instants before 1970 also map to the millisecond that
    // contains them.
    return date::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::expected<int64_t, std::string> start_of_day_new_york(date::year_month_day today) {
    const date::time_zone* zone = new_york_zone();
    if (zone == nullptr) return std::unexpected(std::string("failed to compute midnight ET"));
    auto ms = local_to_epoch_ms(*zone, date::local_days{today});
    if (!ms) return std::unexpected(std::string("failed to compute midnight ET"));
    return *ms;
}

std::expected<HistoryBounds, std::string> order_history_bounds(const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to,
                                                               std::chrono::system_clock::time_point now,
                                                               date::year_month_day today) {
    HistoryBounds bounds;
    // A missing zone is not an error yet. The branches for `from` report it, each with its own
    // message, before `to` is looked at. Likewise, when both dates are bad, the user sees the
    // message for `from`.
    const date::time_zone* zone = new_york_zone();

    if (!from) {
        auto midnight = start_of_day_new_york(today);
        if (!midnight) return std::unexpected(midnight.error());
        bounds.from = *midnight;
    } else {
        auto day = parse_date(*from);
        if (!day) {
            return std::unexpected(
                fmt::format("Invalid date '{}': {} (expected YYYY-MM-DD)", *from, reason_text(day.error())));
        }
        std::optional<int64_t> midnight;
        if (zone != nullptr) midnight = local_to_epoch_ms(*zone, date::local_days{*day});
        if (!midnight) return std::unexpected(fmt::format("Failed to convert date '{}' to ET", *from));
        bounds.from = *midnight;
    }

    if (!to) {
        bounds.to = epoch_ms(now);
    } else {
        auto day = parse_date(*to);
        if (!day) return std::unexpected(fmt::format("Invalid date '{}': {}", *to, reason_text(day.error())));
        std::optional<int64_t> last_second;
        if (zone != nullptr) {
            // For 2024-05-02 this is 23:59:59 EDT, which is 03:59:59 UTC on the next day; the
            // milliseconds are added after the conversion.
            last_second = local_to_epoch_ms(*zone, date::local_days{*day} + std::chrono::hours{23} +
                                                       std::chrono::minutes{59} + std::chrono::seconds{59});
        }
        // The whole last second of the day belongs to the range.
        bounds.to = last_second ? *last_second + 999 : epoch_ms(now);
    }
    return bounds;
}

}  // namespace quorvane::cli
