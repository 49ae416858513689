// The former envelope reading and frame cutting; see legacy_reader.hpp.
#include "legacy/legacy_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quorvane::core::dxtrade::legacy {

// ---- Envelope reading ----

namespace {

// Builds the JSON value of one envelope text the way the plain parser does, and in the same pass
// finds keys that occur twice in one object: in the envelope object itself that fails the read; in
// the body it marks the body unreadable. Nesting is bounded so that later copies, dumps and
// destruction of the value stay shallow.
class EnvelopeSax {
public:
    explicit EnvelopeSax(Json& root) : root_(root) {}

    bool null() { return value(nullptr) != nullptr; }
    bool boolean(bool v) { return value(v) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return value(v) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v) != nullptr; }
    bool string(Json::string_t& v) { return value(std::move(v)) != nullptr; }
    bool binary(Json::binary_t&) { return fault("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(Json::string_t& key) {
        auto& object = stack_.back()->get_ref<Json::object_t&>();
        const bool envelope_level = stack_.size() == 1;
        if (envelope_level) top_key_ = key;
        auto [it, inserted] = object.try_emplace(std::move(key), nullptr);
        if (!inserted) {
            if (envelope_level) return fault(fmt::format("duplicate field `{}`", it->first));
            if (top_key_ == "body" && !body_fault_) body_fault_ = fmt::format("duplicate field `{}`", it->first);
            it->second = nullptr;  // the last of the repeated values is kept
        }
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fault(e.what());
    }

    const std::string& error() const { return error_; }
    std::optional<std::string>& body_fault() { return body_fault_; }

private:
    template <typename V>
    Json* value(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.get_ref<Json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json::value_t type) {
        if (stack_.size() >= kMaxJsonDepth) return fault("recursion limit exceeded");
        stack_.push_back(value(type));
        return true;
    }

    bool fault(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    std::string top_key_;
    std::optional<std::string> body_fault_;
    std::string error_;
};

}  // namespace

JsonResult<WsEnvelope> parse_envelope(std::string_view text) {
    try {
        Json root;
        EnvelopeSax sax(root);
        if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true)) {
            return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
        }
        if (!root.is_object()) {
            return std::unexpected(fmt::format("invalid type: {}, expected struct WsEnvelope", root.type_name()));
        }
        auto& object = root.get_ref<Json::object_t&>();
        auto type = object.find("type");
        if (type == object.end()) return std::unexpected(std::string("missing field `type`"));
        if (!type->second.is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string for `type`", type->second.type_name()));
        }
        WsEnvelope envelope;
        envelope.type = std::move(type->second.get_ref<std::string&>());
        if (auto it = object.find("accountId"); it != object.end()) envelope.accountId = std::move(it->second);
        if (auto it = object.find("body"); it != object.end()) envelope.body = std::move(it->second);
        envelope.body_fault = std::move(sax.body_fault());
        return envelope;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---- Typing ----

DxTradeMessage into_message(WsEnvelope&& envelope) {
    auto& type = envelope.type;
    auto& body = envelope.body;
    auto& body_fault = envelope.body_fault;
    auto& accountId = envelope.accountId;
    using Reader = JsonResult<DxTradeMessage> (*)(const Json& body, const std::string& account_id);
    static constexpr std::pair<std::string_view, Reader> kReaders[] = {
        {"ACCOUNTS", &read_accounts},
        {"ACCOUNT_SWITCHED", &read_account_switched},
        {"ACCOUNT_METRICS", &read_account_metrics},
        {"ORDERS", &read_orders},
        {"POSITIONS", &read_positions},
        {"QUOTE", &read_quotes},
        {"TRADE", &read_trades},
        {"SUMMARY", &read_summaries},
        {"SHORT_LOCATE_DESTINATIONS", &read_short_locate_destinations},
        {"SHORT_LOCATE_ORDER", &read_short_locate_orders},
        {"SHORT_LOCATE_UPDATE", &read_short_locate_update},
        {"SHORT_LOCATE_QUOTE", &read_short_locate_update},
        {"SHORT_LOCATE_STATUS", &read_short_locate_update},
        {"SHORT_LOCATE_REQUEST", &read_short_locate_update},
        {"INSTRUMENTS", &read_instruments},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", &read_default_routes},
        {"USER_SETTINGS", &read_user_settings},
        {"LADDER", &read_ladders},
        {"TIME_AND_SALE", &read_time_and_sales},
        {"MESSAGE", &read_order_rejections},
    };
    if (!body_fault) {
        for (const auto& [name, reader] : kReaders) {
            if (name != type) continue;
            const std::string account_id = value_to_string(accountId);
            try {
                if (auto message = reader(body, account_id)) return std::move(*message);
            } catch (const std::exception&) {
                // A reader that meets something it cannot handle rejects the body like any other fault.
            }
            break;
        }
    }
    return UnhandledMsg{std::move(type), std::move(body)};
}




constexpr std::size_t kNoClose = std::string_view::npos;

namespace {

bool digits_only(std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool tracking_id_shaped(std::string_view piece) {
    return piece.size() == 36 && std::all_of(piece.begin(), piece.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

bool starts_like_object(std::string_view piece) {
    auto first = piece.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && piece[first] == '{';
}

struct Piece {
    std::size_t begin;
    std::size_t end;  // one past the last byte; the "|" after it, if any, sits at `end`
};

}  // namespace

FrameCut cut_frame(std::string_view frame) {
    FrameCut result;
    std::vector<Piece> pieces;
    for (std::size_t begin = 0;;) {
        std::size_t bar = frame.find('|', begin);
        if (bar == std::string_view::npos) {
            pieces.push_back({begin, frame.size()});
            break;
        }
        pieces.push_back({begin, bar});
        begin = bar + 1;
    }

    // Rejoining rescans text that later pieces may scan again; a budget of a few passes over the
    // frame keeps a frame of many "{" and "|" from costing quadratic time.
    std::size_t budget = 4 * frame.size() + 4096;

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = frame.substr(pieces[i].begin, pieces[i].end - pieces[i].begin);
        if (piece.empty() || digits_only(piece)) continue;
        if (!result.parse.tracking_id && tracking_id_shaped(piece)) {
            result.parse.tracking_id = std::string(piece);
            continue;
        }
        if (auto envelope = legacy::parse_envelope(piece)) {
            result.parse.messages.push_back(into_message(std::move(*envelope)));
            result.unfinished_from.reset();
            continue;
        }
        if (!starts_like_object(piece) || budget == 0) continue;

        // The piece may be the start of a message whose strings hold "|": find where its braces
        // close in the rest of the frame and read the original text up to the end of that piece.
        const std::string_view rest = frame.substr(pieces[i].begin);
        const std::string_view scanned = rest.substr(0, budget);
        detail::BracketScan scan;
        const std::size_t close = scan.advance(scanned);
        if (close == kNoClose) {
            budget -= scanned.size();
            if (scanned.size() == rest.size() && !result.unfinished_from) result.unfinished_from = pieces[i].begin;
            continue;
        }
        budget -= close;
        const std::size_t close_at = pieces[i].begin + close;  // one past the closing brace
        std::size_t j = i;
        while (pieces[j].end < close_at) ++j;
        if (j == i) continue;  // closes within the piece itself: it is simply not an envelope
        const std::string_view joined = frame.substr(pieces[i].begin, pieces[j].end - pieces[i].begin);
        budget -= std::min(budget, joined.size());
        if (auto envelope = legacy::parse_envelope(joined)) {
            result.parse.messages.push_back(into_message(std::move(*envelope)));
            result.unfinished_from.reset();
            i = j;
        }
    }
    return result;
}

FrameParse parse_atmosphere_frame(std::string_view frame) {
    try {
        return cut_frame(frame).parse;
    } catch (const std::exception&) {
        // Only allocation failure can get here; a frame that cannot be held is a frame not read.
        return {};
    }
}

void FrameAssembler::keep_unfinished(std::string_view text, const std::optional<std::size_t>& from) {
    pending_.clear();
    pending_scan_ = {};
    if (!from || text.size() - *from > kMaxPendingBytes) return;
    pending_.assign(text.substr(*from));
    pending_scan_.advance(pending_);
}

FrameParse FrameAssembler::feed(std::string_view frame) {
    try {
        if (frame.empty()) return {};
        if (pending_.empty()) {
            FrameCut result = cut_frame(frame);
            keep_unfinished(frame, result.unfinished_from);
            return std::move(result.parse);
        }

        detail::BracketScan scan = pending_scan_;
        const std::size_t close = scan.advance(frame);
        if (close != kNoClose) {
            // The kept text closes in this frame: read it with the frame's text up to the end of
            // that piece, then read the rest of the frame as usual.
            std::size_t piece_end = frame.find('|', close);
            if (piece_end == std::string_view::npos) piece_end = frame.size();
            std::string joined = pending_;
            joined.append(frame.substr(0, piece_end));
            if (auto envelope = legacy::parse_envelope(joined)) {
                std::string_view rest = piece_end < frame.size() ? frame.substr(piece_end + 1) : std::string_view();
                FrameCut result = cut_frame(rest);
                result.parse.messages.insert(result.parse.messages.begin(), into_message(std::move(*envelope)));
                keep_unfinished(rest, result.unfinished_from);
                return std::move(result.parse);
            }
            FrameCut result = cut_frame(frame);
            keep_unfinished(frame, result.unfinished_from);
            return std::move(result.parse);
        }

        FrameCut result = cut_frame(frame);
        if (result.parse.messages.empty() && !result.parse.tracking_id) {
            // Nothing of its own: the frame continues the kept text.
            if (pending_.size() + frame.size() <= kMaxPendingBytes) {
                pending_.append(frame);
                pending_scan_ = scan;
            } else {
                reset();
            }
            return std::move(result.parse);
        }
        keep_unfinished(frame, result.unfinished_from);
        return std::move(result.parse);
    } catch (const std::exception&) {
        reset();
        return {};
    }
}


}  // namespace quorvane::core::dxtrade::legacy
