// The lines `watch` writes for each live update (pure; unit-tested).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/core/live.hpp"

namespace quorvane::cli {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_now_iso();
// The local time as "HH:MM:SS.mmm" (the text form's lines).
std::string local_clock();

// One JSON object and a line feed: "type", "time" and the update's members (see the manual page).
std::string watch_json_line(const core::LiveUpdate& update, const std::string& time);
// The same, appended to `out`.
void append_watch_json_line(std::string& out, const core::LiveUpdate& update, std::string_view time);

// A readable line (a snapshot: several) for a terminal, each starting with the local clock.
std::string watch_text_line(const core::LiveUpdate& update, const std::string& clock);

// ---- the JSON lines, one per kind of update, each appended to `out` with its line feed ----
// (watch_lines.cpp: written straight into the buffer, byte for byte what nlohmann's compact dump of
// the same members gives.)
void append_quote_json_line(std::string& out, const core::LiveQuote& quote, std::string_view time);
void append_snapshot_json_line(std::string& out, const core::AppState& state, std::string_view time);
void append_connection_json_line(std::string& out, core::LinkState link, const std::optional<std::string>& reason,
                                 const std::optional<int>& attempt, std::string_view time);
void append_positions_json_line(std::string& out, const std::vector<core::Position>& positions, std::string_view time);
void append_orders_json_line(std::string& out, const std::vector<core::Order>& orders, std::string_view time);
// `metrics` absent: "metrics":null.
void append_metrics_json_line(std::string& out, const std::optional<core::AccountMetrics>& metrics,
                              std::string_view time);
// The "error" line: a symbol's error, an order's refusal, the end of the session.
void append_error_json_line(std::string& out, const std::optional<std::string>& symbol, std::string_view message,
                            std::string_view time);

// The records inside the lines, as the reports' JSON documents hold them (compact).
void append_status_json(std::string& out, const core::AppState& state);
void append_metrics_json(std::string& out, const core::AccountMetrics& metrics);
void append_position_json(std::string& out, const core::Position& position);
void append_order_json(std::string& out, const core::Order& order);
void append_positions_json(std::string& out, const std::vector<core::Position>& positions);
void append_orders_json(std::string& out, const std::vector<core::Order>& orders);

}  // namespace quorvane::cli
