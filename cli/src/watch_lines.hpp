// The lines `watch` writes for each live update (pure; unit-tested).
#pragma once

#include <string>

#include "quorvane/core/live.hpp"

namespace quorvane::cli {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_now_iso();

// One JSON object and a line feed: "type", "time" and the update's members (see the manual page).
std::string watch_json_line(const core::LiveUpdate& update, const std::string& time);

// A readable line (a snapshot: several) for a terminal, each starting with the local clock.
std::string watch_text_line(const core::LiveUpdate& update, const std::string& clock);

}  // namespace quorvane::cli
