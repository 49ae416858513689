/*
 * Keeps orders in an append-only file of one JSON object per line and reads them back.
 * journal_intent writes a line under a fresh id and returns that id, which the caller hands to
 * journal_outcome so that the two lines can be matched. Both build their text with journal_line
 * and store it with append_line, which reports success only after the data is synced. In the other
 * direction read_journal splits the file into lines, passes them to parse_journal_line, counts
 * those it cannot use and keeps the newest entries within the limits.
 */
#include "quorvane/core/journal.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>

#include <fmt/format.h>

namespace quorvane::core {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The error number is a parameter so that a caller can keep it from the failing call; clean-up
// such as the ftruncate in append_line may change errno before the message is built.
Error io_failure(const std::string& what, const std::filesystem::path& path, int error) {
    return Error::io(fmt::format("order journal: cannot {} {}: {}", what, path.string(), errno_text(error)));
}

// Creates the missing folders of `dir` with mode 0700 and brings the last one to 0700 when looser.
Result<void> ensure_folder(const std::filesystem::path& dir) {
    // Grows the path one part at a time, so "/a/b" tries "/", then "/a", then "/a/b". EEXIST is
    // the normal answer for folders already there, and also covers another process creating the
    // same folder at this moment.
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_failure("create folder", built, errno));
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return fail(io_failure("read folder", dir, errno));
    // EEXIST is also what mkdir reports for a plain file of that name, so the kind has to be
    // checked separately.
    if (!S_ISDIR(info.st_mode)) return fail(Error::io(fmt::format("order journal: {} is not a folder", dir.string())));
    // The test is for equality, so a stricter mode such as 0500 is set to 0700 just as 0755 is.
    // Parent folders that already existed keep their mode.
    if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(io_failure("set the mode of", dir, errno));
    return {};
}

// Syncing a file does not by itself make its name in the folder durable; this syncs the folder so
// that a newly created journal can still be found after a crash. It is best effort: failures are
// ignored, since the line itself is already synced by then.
void sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Holds the exclusive flock() of a journal descriptor while one line is appended. A file system
// that cannot lock (some network mounts) leaves the line to O_APPEND alone.
Result<void> lock_for_append(int fd, const std::filesystem::path& path) {
    // Blocks until the current holder lets go; a signal that interrupts the wait only starts it
    // again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return {};
        return fail(io_failure("lock", path, errno));
    }
    return {};
}

// Writes all of `text` at the end of the file (one write unless the kernel takes less); the errno
// of the failure, 0 when all of it was written.
int write_all_appended(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing and reports no error would keep this loop running forever, so
        // it is turned into an I/O error.
        if (written == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// One line: under the lock, a line feed first when the file ends in a partial line, the line in
// one write on an O_APPEND descriptor, then fsync. A failed write or sync cuts the file back to its
// size before the append.
Result<void> append_line(const std::filesystem::path& path, std::string line) {
    line.push_back('\n');
    if (auto made = ensure_folder(path.parent_path()); !made) return made;
    // Has to be asked before open, because O_CREAT makes the file; the answer decides at the end
    // whether the folder needs a sync too.
    const bool existed = std::filesystem::exists(path);
    // Read access is needed as well as append, for the pread of the last byte below.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_failure("open", path, errno));
    // Closing the descriptor also releases the flock, so error paths after a successful open need
    // no separate unlock.
    auto close_with = [fd](Error error) -> Result<void> {
        ::close(fd);
        return fail(std::move(error));
    };
    struct stat info {};
    // The mode given to open matters only for a new file and is narrowed by the umask; this brings
    // an existing journal to 0600 as well.
    if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0))
        return close_with(io_failure("set the mode of", path, errno));
    if (auto locked = lock_for_append(fd, path); !locked) return close_with(locked.error());
    // The size under the lock: no other writer of this journal appends until we are done.
    if (::fstat(fd, &info) != 0) return close_with(io_failure("read", path, errno));
    const off_t size_before = info.st_size;
    if (size_before > 0) {
        char last = '\n';
        ssize_t got;
        do {
            got = ::pread(fd, &last, 1, size_before - 1);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return close_with(io_failure("read", path, errno));
        // If an earlier writer died after half a line, the added line feed ends that fragment. The
        // reader then sees one malformed line followed by this entry, instead of both run
        // together.
        if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    // Cuts back before close_with gives up the lock; truncating after the release could remove a
    // line that another writer had added meanwhile.
    auto cut_back = [&](const char* what, int error) -> Result<void> {
        // Nothing of a failed append may stay: a partial line would swallow the next one.
        if (::ftruncate(fd, size_before) == 0) (void)::fsync(fd);
        return close_with(io_failure(what, path, error));
    };
    if (const int error = write_all_appended(fd, line); error != 0) return cut_back("write to", error);
    if (::fsync(fd) != 0) return cut_back("sync", errno);
    // An interrupted close is not reported as a failure, since fsync has already succeeded and the
    // entry is stored.
    if (::close(fd) != 0 && errno != EINTR) return fail(io_failure("close", path, errno));
    if (!existed) sync_folder(path.parent_path());
    return {};
}

// Returns a pointer into the object, without a copy, or null when the member is missing or is not
// a string. The pointer holds only while that member is neither changed nor moved out.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

// A variable counts only when it holds an absolute path. An empty or relative XDG_STATE_HOME falls
// through to HOME, so the journal never depends on the current folder.
Result<std::filesystem::path> journal_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state && state[0] == '/') return std::filesystem::path(state) / "quorvane" / "orders.jsonl";
    const char* home = std::getenv("HOME");
    if (home && *home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "state" / "quorvane" / "orders.jsonl";
    return fail(Error::io("order journal: neither XDG_STATE_HOME nor HOME names a folder"));
}

Result<std::string> random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail(Error::io("order journal: no random bytes for an id"));
    // Fixes the version and variant bits of a version 4 UUID and leaves the others random: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::string journal_time_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // UTC with fixed-width fields makes the text sort in time order; read_journal relies on this
    // when it compares the first ten characters with its start day.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
}

std::string journal_line(const std::string& time, const std::string& kind, const std::string& id,
                         const std::string& broker, const std::string& account, const nlohmann::json& request,
                         const std::optional<JournalOutcome>& outcome) {
    // The ordered type writes members in the order they are set here, where plain json would sort
    // them by key. The dump has no indentation and escapes line feeds inside texts, so an entry
    // always stays on one line.
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["time"] = time;
    line["kind"] = kind;
    line["id"] = id;
    line["broker"] = broker;
    line["account"] = account;
    line["request"] = request.is_object() ? request : nlohmann::json::object();
    if (outcome) {
        line["outcome"] = outcome->outcome;
        line["status"] = outcome->status;
        line["reason"] = outcome->reason;
        line["orderId"] = outcome->order_id;
        // JSON has no NaN or infinity, so a quantity or price that is not finite is left out.
        if (outcome->filled_quantity && std::isfinite(*outcome->filled_quantity))
            line["filledQuantity"] = *outcome->filled_quantity;
        if (outcome->average_price && std::isfinite(*outcome->average_price))
            line["averagePrice"] = *outcome->average_price;
    }
    // Texts that are not valid UTF-8 (a broker's reason, say) are replaced, never a failure.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> journal_intent(const std::filesystem::path& path, const std::string& broker,
                                   const std::string& account, const nlohmann::json& request) {
    auto id = random_uuid_v4();
    if (!id) return id;
    // The id is returned only once the intent line is stored, so a caller that submits after
    // getting an id has a record of the order on disk.
    auto written = append_line(path, journal_line(journal_time_now(), "intent", *id, broker, account, request, {}));
    if (!written) return fail(written.error());
    return id;
}

Result<void> journal_outcome(const std::filesystem::path& path, const std::string& id, const std::string& broker,
                             const std::string& account, const nlohmann::json& request,
                             const JournalOutcome& outcome) {
    return append_line(path, journal_line(journal_time_now(), "outcome", id, broker, account, request, outcome));
}

std::optional<JournalEntry> parse_journal_line(const std::string& line) {
    // Without exceptions, bad JSON comes back as a discarded value, which is not an object and so
    // fails the next check, as an array or a bare number does.
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    JournalEntry entry;
    const std::string* time = string_member(value, "time");
    const std::string* kind = string_member(value, "kind");
    const std::string* id = string_member(value, "id");
    if (!time || !kind || !id || (*kind != "intent" && *kind != "outcome")) return std::nullopt;
    entry.time = *time;
    entry.kind = *kind;
    entry.id = *id;
    if (const auto* broker = string_member(value, "broker")) entry.broker = *broker;
    if (const auto* account = string_member(value, "account")) entry.account = *account;
    auto request = value.find("request");
    if (request != value.end() && request->is_object()) entry.request = std::move(*request);
    else entry.request = nlohmann::json::object();
    const bool outcome_line = entry.kind == "outcome";
    if (outcome_line) {
        JournalOutcome outcome;
        const std::string* word = string_member(value, "outcome");
        // An outcome line without its outcome word is rejected whole, whereas the other outcome
        // members may be missing.
        if (!word) return std::nullopt;
        outcome.outcome = *word;
        if (const auto* status = string_member(value, "status")) outcome.status = *status;
        if (const auto* reason = string_member(value, "reason")) outcome.reason = *reason;
        if (auto order_id = value.find("orderId"); order_id != value.end()) {
            // An order id may be a string or an integer; the integer 42 is kept as the text "42".
            if (order_id->is_string()) outcome.order_id = order_id->get<std::string>();
            else if (order_id->is_number_integer()) outcome.order_id = order_id->dump();
        }
        for (auto [key, field] : {std::pair{"filledQuantity", &outcome.filled_quantity},
                                  std::pair{"averagePrice", &outcome.average_price}}) {
            auto member = value.find(key);
            if (member != value.end() && member->is_number()) *field = member->get<double>();
        }
        entry.outcome = std::move(outcome);
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const bool known = key == "time" || key == "kind" || key == "id" || key == "broker" || key == "account" ||
                           key == "request" ||
                           (outcome_line && (key == "outcome" || key == "status" || key == "reason" ||
                                             key == "orderId"));
        if (!known) entry.extra[key] = std::move(it.value());
    }
    return entry;
}

Result<JournalRead> read_journal(const std::filesystem::path& path, const std::optional<std::string>& since,
                                 const JournalReadLimits& limits) {
    JournalRead read;
    // Cleared so that an old errno is not taken for the reason the open failed. If it is still 0
    // after a failure, the existence check below decides.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Judged by the open's own failure: a journal that another process creates at this moment
        // did not exist when it was opened here, which is an empty journal, not a failure.
        const int error = errno;
        if (error == ENOENT || (error == 0 && !std::filesystem::exists(path))) return read;
        return fail(io_failure("read", path, error));
    }
    // The newest entries with the size of their lines; the oldest go first when a limit is passed.
    std::deque<JournalEntry> kept;
    // Runs in step with kept: sizes are pushed and popped together with entries, and kept_bytes is
    // their sum.
    std::deque<std::size_t> kept_sizes;
    std::size_t kept_bytes = 0;
    std::string line;
    bool too_long = false;
    auto finish_line = [&] {
        if (too_long) {
            ++read.malformed;
        } else if (!line.empty()) {
            if (auto entry = parse_journal_line(line)) {
                // Compares the first ten characters as text, which matches day order when since is
                // written as YYYY-MM-DD; that day itself is included. Entries before it never
                // reach the limits and so do not count as dropped.
                if (!since || entry->time.substr(0, 10) >= *since) {
                    kept.push_back(std::move(*entry));
                    kept_sizes.push_back(line.size());
                    kept_bytes += line.size();
                    // With a limit of 2 entries, a third pushes out the first and dropped becomes
                    // 1. One line larger than the byte limit empties the queue, itself included,
                    // which is why the loop tests for empty.
                    while (!kept.empty() && (kept.size() > limits.entries || kept_bytes > limits.bytes)) {
                        kept_bytes -= kept_sizes.front();
                        kept.pop_front();
                        kept_sizes.pop_front();
                        ++read.dropped;
                    }
                }
            } else {
                ++read.malformed;
            }
        }
        line.clear();
        too_long = false;
    };
    std::array<char, 8192> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last block is usually short and sets the fail state, yet gcount still tells how many
        // bytes arrived, so they are handled before the loop tests the stream again.
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c == '\n') {
                finish_line();
            } else if (!too_long) {
                // A line of exactly the limit is accepted; one more byte marks it too long. Its
                // text is discarded and the rest skipped up to the line feed, which bounds the
                // memory used for one line.
                if (line.size() >= kJournalLineLimit) {
                    too_long = true;
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
        }
    }
    if (in.bad()) return fail(io_failure("read", path, errno));
    // The last line may lack a line feed; it is parsed like the others. After a final line feed
    // the text is empty and this call changes nothing.
    finish_line();
    read.entries.reserve(kept.size());
    while (!kept.empty()) {
        read.entries.push_back(std::move(kept.front()));
        kept.pop_front();
    }
    return read;
}

}  // namespace quorvane::core
