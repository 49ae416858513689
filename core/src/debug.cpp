/*
 * Writes diagnostic lines to standard error or to a replaceable sink. The logging functions build
 * a whole line ending in a newline and hand it to emit, which escapes control characters and then
 * delivers it. The sink is shared state guarded by a mutex; the lock covers only the pointer, not
 * the call, so a sink can log or be replaced from inside its own call.
 */
#include "quorvane/core/debug.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorvane::core {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const LogSink> g_sink;  // null: standard error

// The copy keeps the sink alive through a call even if set_log_sink replaces it meanwhile, so the
// old sink can still receive a line shortly after the swap.
std::shared_ptr<const LogSink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

// `text` is the whole line; `stamp` how many of its first bytes are the time stamp.
void emit(const std::string& text, size_t stamp) {
    const std::string line = terminal_safe(text);
    auto sink = current_sink();
    if (!sink) return write_to_stderr(LogLine{line, {}});
    // Cut from the raw text, since escaping can shift offsets. The length leaves out the final
    // newline, so `text` must end in one.
    const std::string message = terminal_safe(std::string_view(text).substr(stamp, text.size() - stamp - 1));
    (*sink)(LogLine{line, message});
}

}  // namespace

// An empty `sink` restores standard error, and an empty result means that was in use, so the
// result can be passed back to undo the change.
LogSink set_log_sink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    auto previous = std::exchange(g_sink, std::move(next));
    return previous ? *previous : LogSink{};
}

void write_to_stderr(const LogLine& out) {
    const char* data = out.text.data();
    size_t left = out.text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // standard error is gone: nothing sensible left to do with a diagnostic
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) { out += fmt::format("\\x{:02x}", byte); };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // ESC (0x1b) comes out as the four characters \x1b, while tab and newline stay.
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
            escape(byte);
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // C1 controls take two bytes in UTF-8: c2 9b is escaped as a pair, while c2 a0, a
            // no-break space, passes.
            escape(byte);
            escape(next);
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms: c0 80 decodes to 0, which fits in one byte.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void log_always(std::string_view message) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    // Division rounds toward zero, so a clock before the epoch needs a borrow: -1 ms becomes
    // second -1 and 999 ms.
    if (millis < 0) { millis += 1000; seconds -= 1; }
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string prefix = fmt::format("[{}.{:03}] ", stamp, millis);
    emit(fmt::format("{}{}\n", prefix, message), prefix.size());
}

void log_plain(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    emit(line, 0);
}

void log_debug(std::string_view message) {
    if (debug_enabled()) log_plain(message);
}

bool debug_enabled() {
    // A function-local static is initialised exactly once, race-free, on first use.
    static const bool enabled = [] {
        // Any valid UTF-8 value turns it on, even "0"; later changes to the environment have no
        // effect.
        const char* value = std::getenv("QUORVANE_DEBUG");
        return value != nullptr && is_valid_utf8(value);
    }();
    return enabled;
}

}  // namespace quorvane::core
