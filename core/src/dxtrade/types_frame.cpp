// Cutting Atmosphere frames into envelopes, with the rejoining of messages that "|" cut apart.
#include <algorithm>
#include <exception>

#include "dxtrade/types.hpp"
#include "dxtrade/types_dom.hpp"

namespace quorvane::core::dxtrade {

constexpr std::size_t kNoClose = std::string_view::npos;
using detail::read_message;

std::size_t detail::BracketScan::advance(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                if (depth > 0 && --depth == 0) return i + 1;
                break;
            default: break;
        }
    }
    return kNoClose;
}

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

detail::FrameCut detail::cut_frame(std::string_view frame) {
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
        if (auto message = read_message(piece)) {
            result.parse.messages.push_back(std::move(*message));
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
        if (auto message = read_message(joined)) {
            result.parse.messages.push_back(std::move(*message));
            result.unfinished_from.reset();
            i = j;
        }
    }
    return result;
}

FrameParse parse_atmosphere_frame(std::string_view frame) {
    try {
        return detail::cut_frame(frame).parse;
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
            detail::FrameCut result = detail::cut_frame(frame);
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
            if (auto message = read_message(joined)) {
                std::string_view rest = piece_end < frame.size() ? frame.substr(piece_end + 1) : std::string_view();
                detail::FrameCut result = detail::cut_frame(rest);
                result.parse.messages.insert(result.parse.messages.begin(), std::move(*message));
                keep_unfinished(rest, result.unfinished_from);
                return std::move(result.parse);
            }
            detail::FrameCut result = detail::cut_frame(frame);
            keep_unfinished(frame, result.unfinished_from);
            return std::move(result.parse);
        }

        detail::FrameCut result = detail::cut_frame(frame);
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

}  // namespace quorvane::core::dxtrade
