/*
 * Exercises an order journal kept as one JSON object per line. An intent is appended first and
 * returns a fresh id; the outcome is appended later under that same id, and the reader turns the
 * lines back into entries while counting what it skipped. The write tests cover file modes,
 * concurrent appends and writes that fail half-way, using real files, a lowered size limit and a
 * small tmpfs. The read tests cover malformed lines, limits and unfamiliar members. Tests that
 * touch the disk work in a temporary folder of their own, but the size limit and the environment
 * variables are process-wide and must be put back.
 */
#include "quorvane/core/journal.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvane::core {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Returns 0 when the path cannot be examined, which matches none of the modes expected here, so a
// missing file fails the comparison. The mask strips the file type but keeps the setuid, setgid
// and sticky bits: 0100600 becomes 0600, while a setgid folder would give 02700 and not pass as
// 0700.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A final line feed adds no empty element, so "a\nb\n" gives two lines; a file that cannot be
// opened gives none.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each inner list is a pair starting with a string, so nlohmann builds an object rather than an
// array. Comparisons with it do not depend on member order.
const nlohmann::json kRequest = {{"action", "place"}, {"symbol", "AAPL"}, {"side", "BUY"},
                                 {"quantity", 100},   {"type", "LIMIT"},  {"limitPrice", 187.2},
                                 {"timeInForce", "DAY"}};

TEST(Journal, IntentAndOutcomeLinesWithModesAndSharedId) {
    test::TempDir dir;
    const auto path = dir.path() / "state" / "quorvane" / "orders.jsonl";
    auto id = journal_intent(path, "dxtrade", "D1001", kRequest);
    ASSERT_TRUE(id) << id.error().display();
    // The fixed 4 and the [89ab] position are the version and variant digits of a random (version
    // 4) UUID.
    EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Neither folder existed before the intent, so both were made by the journal, and both must be
    // closed to group and others.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // The braces fill the outcome in the order outcome, status, reason, order id; the empty string
    // is the reason.
    ASSERT_TRUE(journal_outcome(path, *id, "dxtrade", "D1001", kRequest, {"accepted", "WORKING", "", "4711"}));

    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    const auto intent = nlohmann::json::parse(lines[0]);
    const auto outcome = nlohmann::json::parse(lines[1]);
    EXPECT_THAT(intent.at("time").get<std::string>(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    EXPECT_EQ(intent.at("kind"), "intent");
    EXPECT_EQ(intent.at("id"), *id);
    EXPECT_EQ(intent.at("request"), kRequest);
    // The absence of this member is what tells an intent apart from a finished record, so it must
    // not be written even as null.
    EXPECT_FALSE(intent.contains("outcome"));
    EXPECT_EQ(outcome.at("kind"), "outcome");
    EXPECT_EQ(outcome.at("id"), *id);
    EXPECT_EQ(outcome.at("outcome"), "accepted");
    EXPECT_EQ(outcome.at("status"), "WORKING");
    EXPECT_EQ(outcome.at("orderId"), "4711");
    EXPECT_EQ(outcome.at("request"), kRequest);

    // Two intents never share an id.
    auto other = journal_intent(path, "dxtrade", "D1001", kRequest);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id);
}

TEST(Journal, LooserModesAreTightenedAndTheLineIsExact) {
    test::TempDir dir;
    const auto folder = dir.path() / "quorvane";
    // The mode of a new folder is reduced by the umask, so the explicit chmod is what guarantees a
    // starting mode of 0755. The file below gets the same treatment.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const auto path = folder / "orders.jsonl";
    // The temporary stream is closed at the end of this statement, leaving an empty file that the
    // journal has to adopt rather than create.
    std::ofstream(path) << "";
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(journal_intent(path, "ibkr", "DU1", kRequest));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);

    // Compared as a whole string, so member order and the lack of spaces are fixed too. The result
    // carries no line feed; code that writes it to a file adds one.
    EXPECT_EQ(journal_line("2026-01-15T14:30:05.123Z", "outcome", "X", "ibkr", "DU1", {{"action", "cancel"}},
                           JournalOutcome{"rejected", "REJECTED", "TWS error 10147: not found", "7"}),
              R"({"time":"2026-01-15T14:30:05.123Z","kind":"outcome","id":"X","broker":"ibkr","account":"DU1",)"
              R"("request":{"action":"cancel"},"outcome":"rejected","status":"REJECTED",)"
              R"("reason":"TWS error 10147: not found","orderId":"7"})");
    // A reason that is not UTF-8 is written with a replacement character, never a failure.
    EXPECT_THAT(journal_line("t", "outcome", "X", "b", "a", {}, JournalOutcome{"rejected", "", "bad \xff", ""}),
                HasSubstr("\"reason\":\"bad \xEF\xBF\xBD\""));
}

TEST(Journal, ConcurrentWritersNeverInterleaveLines) {
    test::TempDir dir;
    const auto path = dir.path() / "quorvane" / "orders.jsonl";
    nlohmann::json big = kRequest;
    big["symbol"] = std::string(3000, 'S');  // longer than a pipe's atomic size, still one write
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(journal_intent(path, "dxtrade", "D1", big));
        });
    for (auto& writer : writers) writer.join();
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 100u);
    std::set<std::string> ids;
    // Parsing throws on a line mixed from two writers, which fails the test. The set then shows
    // that the 4 x 25 = 100 ids are distinct across threads as well.
    for (const auto& line : lines) ids.insert(nlohmann::json::parse(line).at("id").get<std::string>());
    EXPECT_EQ(ids.size(), 100u);
}

TEST(Journal, AFailureToWriteIsAnError) {
    test::TempDir dir;
    // A regular file used as a parent folder makes folder creation fail even for root, which a
    // test based on permission bits would not.
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    auto id = journal_intent(blocker / "quorvane" / "orders.jsonl", "dxtrade", "D1", kRequest);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), Error::Kind::IoError);
    EXPECT_THAT(id.error().display(), HasSubstr("order journal: cannot create folder"));
    // The journal file itself is a folder: cannot open it.
    std::filesystem::create_directories(dir.path() / "q" / "orders.jsonl");
    EXPECT_FALSE(journal_intent(dir.path() / "q" / "orders.jsonl", "dxtrade", "D1", kRequest));
}

TEST(Journal, ReadingSkipsMalformedAndOverlongLines) {
    test::TempDir dir;
    const auto path = dir.path() / "orders.jsonl";
    // A journal that does not exist yet reads as an empty one, not as an error.
    auto missing = read_journal(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->entries.empty());

    {
        std::ofstream out(path);
        out << journal_line("2026-01-01T00:00:00.000Z", "intent", "A", "dxtrade", "D1", kRequest, {}) << "\n";
        out << "not json\n";
        out << "[1,2]\n";
        out << R"({"time":"t","kind":"other","id":"B"})" << "\n";
        out << R"({"time":"t","kind":"outcome","id":"B"})" << "\n";  // an outcome line without its outcome
        out << "\n";
        // The run of x alone passes the limit by ten characters. The reader has to get to the end
        // of such a line and still find the valid one after it.
        out << "{\"time\":\"" << std::string(kJournalLineLimit + 10, 'x') << "\"}\n";
        out << journal_line("2026-01-02T00:00:00.000Z", "outcome", "A", "dxtrade", "D1", kRequest,
                            JournalOutcome{"unknown", "", "", ""});  // the last line without its line feed
    }
    auto read = read_journal(path);
    ASSERT_TRUE(read) << read.error().display();
    // The five are the non-JSON text, the array, the unknown kind, the outcome line without its
    // outcome, and the overlong line. The blank line is skipped without being counted.
    EXPECT_EQ(read->malformed, 5u);
    ASSERT_EQ(read->entries.size(), 2u);
    EXPECT_EQ(read->entries[0].kind, "intent");
    EXPECT_EQ(read->entries[0].request, kRequest);
    EXPECT_FALSE(read->entries[0].outcome);
    // This entry came from the last line, so a missing final line feed does not make an otherwise
    // complete line malformed.
    ASSERT_TRUE(read->entries[1].outcome);
    EXPECT_EQ(read->entries[1].outcome->outcome, "unknown");
}

std::uintmax_t size_of(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

// Lowers the file-size limit of this process for one scope, with SIGXFSZ ignored, so that a write
// past it fails with EFBIG after writing what fits (as on a nearly full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process; when it is ignored, write returns an error instead.
        // It has to be ignored before the limit drops.
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse order, so the signal is still ignored for as long as the lowered
    // limit applies.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    // A copy would restore the saved settings a second time, possibly after another scope had
    // changed them.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

// A write that fails half-way must not leave a partial line, and a partial line left by anyone
// must not swallow the next intent: otherwise an order sent after it is missing from the journal.
TEST(Journal, AFailedAppendIsCutBackAndALineAfterAPartialOneStartsAfresh) {
    test::TempDir dir;
    const auto path = dir.path() / "quorvane" / "orders.jsonl";
    ASSERT_TRUE(journal_intent(path, "dxtrade", "D1", kRequest));
    const auto size = size_of(path);
    {
        // The limit is an absolute file offset, so 40 bytes of the new line fit before the write
        // is refused. It applies to every file this process writes, hence the narrow scope.
        FileSizeLimit limit(size + 40);  // room for part of the next line only
        auto refused = journal_intent(path, "dxtrade", "D1", kRequest);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Error::Kind::IoError);
        EXPECT_THAT(refused.error().display(),
                    HasSubstr("order journal: cannot write to " + path.string() + ": File too large"));
    }
    EXPECT_EQ(size_of(path), size);  // cut back to the size before the append

    auto after_failure = journal_intent(path, "dxtrade", "D1", kRequest);
    ASSERT_TRUE(after_failure);
    // A partial line without its line feed (a crash in the middle of a write, an older version).
    std::ofstream(path, std::ios::app | std::ios::binary) << R"({"time":"2026-01-15T14:3)";
    // The append has to notice that the file does not end in a line feed and begin a new line;
    // otherwise this intent would be glued to the fragment and both would be unreadable.
    auto after_partial = journal_intent(path, "dxtrade", "D1", kRequest);
    ASSERT_TRUE(after_partial);
    ASSERT_TRUE(journal_outcome(path, *after_partial, "dxtrade", "D1", kRequest, {"accepted", "WORKING", "", "7"}));

    auto read = read_journal(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->malformed, 1u);  // the partial line alone
    // The first intent, the one after the failure, the one after the fragment, and its outcome.
    // The refused intent leaves no entry.
    ASSERT_EQ(read->entries.size(), 4u);
    EXPECT_EQ(read->entries[1].id, *after_failure);
    EXPECT_EQ(read->entries[2].id, *after_partial);
    EXPECT_EQ(read->entries[3].kind, "outcome");
    EXPECT_EQ(read->entries[3].id, *after_partial);
}

// The same on a real, nearly full file system (a small tmpfs in a mount namespace of a child
// process): the kernel writes what fits, then the disk is full.
TEST(Journal, AFullFileSystemLeavesNoPartialLine) {
    test::TempDir dir;
    const auto mount_point = dir.path() / "small";
    std::filesystem::create_directories(mount_point);
    // The child reports its verdict as text through this pipe, since a failed expectation recorded
    // in the child would not reach the parent's results.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Ends the child with _exit, so control never returns to the caller and neither the
        // TempDir destructor nor the test runner's shutdown runs twice.
        auto finish = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        // The private remount stops the tmpfs from propagating into the parent's mount namespace.
        // These calls need privileges, so a refusal is reported as a skip, not a failure.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0)
            finish(std::string("skip: cannot mount a tmpfs here: ") + std::strerror(errno));
        const auto path = mount_point / "quorvane" / "orders.jsonl";
        nlohmann::json big = kRequest;
        big["symbol"] = std::string(3000, 'S');  // each line nearly a page: the second one crosses into the next
        if (!journal_intent(path, "dxtrade", "D1", big)) finish("the first intent failed");
        const auto size = size_of(path);
        {
            std::ofstream filler(mount_point / "filler", std::ios::binary);
            const std::string page(4096, 'x');
            // Up to 64 KiB is offered to a 16 KiB file system, so it fills up; the loop stops once
            // the stream reports a failed write.
            for (int i = 0; i < 16 && filler; ++i) filler.write(page.data(), page.size());
        }
        // The page holding the first line still has free room, so part of this line can be written
        // before space runs out. That is the case where cutting back matters.
        auto refused = journal_intent(path, "dxtrade", "D1", big);
        if (refused) finish("an intent was written on a full file system");
        if (refused.error().display().find("No space left on device") == std::string::npos)
            finish("unexpected error: " + refused.error().display());
        if (size_of(path) != size) finish("a partial line stayed: " + std::to_string(size_of(path) - size) + " bytes");
        // Freeing the space shows that the refused append left the journal usable for the next
        // one.
        std::filesystem::remove(mount_point / "filler");
        auto later = journal_intent(path, "dxtrade", "D1", big);
        if (!later) finish("the intent after freeing space failed: " + later.error().display());
        auto read = read_journal(path);
        if (!read || read->malformed != 0 || read->entries.size() != 2 || read->entries[1].id != *later)
            finish("the journal does not read back as two intents");
        ::umount(mount_point.c_str());
        finish("ok");
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    // Reads until end of file, which arrives only once every write end is closed; the parent
    // therefore closes its own copy first.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text.substr(6);
    EXPECT_EQ(text, "ok");
}

// Reading keeps the newest entries within both limits and the --since date; memory follows the
// limits, not the file.
TEST(Journal, ReadingKeepsTheNewestEntriesWithinItsLimits) {
    test::TempDir dir;
    const auto path = dir.path() / "orders.jsonl";
    std::vector<std::string> lines;
    for (int day = 1; day <= 5; ++day)
        lines.push_back(journal_line(fmt::format("2026-01-0{}T10:00:00.000Z", day), "intent", fmt::format("E{}", day),
                                     "dxtrade", "D1", kRequest, {}));
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& line : lines) out << line << "\n";
        out << "garbage\n";
    }
    // Days 1 to 5 are single digits, so dates and ids have equal width. The byte limits below rely
    // on that.
    const std::size_t line_size = lines[0].size();  // all five are the same length
    struct Case {
        const char* name;
        std::optional<std::string> since;
        JournalReadLimits limits;
        std::vector<std::string> ids;
        std::size_t dropped;
    };
    // The byte limit is inclusive and leaves out line feeds: 3 * line_size + 1 holds three lines,
    // though three line feeds would not fit. Entries before the since date are not counted as
    // dropped: from 2026-01-02 four entries qualify, two fit, so dropped is 2 and not 3.
    const Case cases[] = {
        {"no limit reached", std::nullopt, {}, {"E1", "E2", "E3", "E4", "E5"}, 0},
        {"entry limit", std::nullopt, {2, kJournalByteLimit}, {"E4", "E5"}, 3},
        {"byte limit", std::nullopt, {100, 3 * line_size + 1}, {"E3", "E4", "E5"}, 2},
        {"byte limit below one line", std::nullopt, {100, line_size - 1}, {}, 5},
        {"since", std::string("2026-01-04"), {}, {"E4", "E5"}, 0},
        {"since and a limit", std::string("2026-01-02"), {100, 2 * line_size}, {"E4", "E5"}, 2},
    };
    for (const auto& c : cases) {
        auto read = read_journal(path, c.since, c.limits);
        ASSERT_TRUE(read) << c.name;
        std::vector<std::string> ids;
        for (const auto& entry : read->entries) ids.push_back(entry.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(read->dropped, c.dropped) << c.name;
        // The garbage line is counted even when the limits leave room for no entry at all.
        EXPECT_EQ(read->malformed, 1u) << c.name;
    }

    // The default limits hold for a journal larger than the byte limit.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Writes 1000 lines more than the byte limit can hold, repeating the five ids; repeated
        // ids are not merged.
        const std::size_t count = kJournalByteLimit / line_size + 1000;
        for (std::size_t i = 0; i < count; ++i) out << lines[i % lines.size()] << "\n";
    }
    auto read = read_journal(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries.size(), kJournalByteLimit / line_size);
    EXPECT_EQ(read->dropped, 1000u);
}

// Lines written by a version that records more (a request id on the intent, what was filled on the
// outcome) read as today's, their other members kept aside; an order id written as a number reads
// as its text.
TEST(Journal, LinesWithMembersOfALaterVersionStillRead) {
    const auto intent = parse_journal_line(
        R"({"time":"2026-01-15T14:30:05.123Z","kind":"intent","id":"A","broker":"dxtrade","account":"D1",)"
        R"("request":{"action":"place","symbol":"AAPL","requestId":"r-1"},"requestId":"r-1"})");
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->request.at("requestId"), "r-1");
    // Only unknown top-level members are set aside. The requestId inside the request stays there,
    // as the request is kept whole.
    EXPECT_EQ(intent->extra, nlohmann::json({{"requestId", "r-1"}}));
    EXPECT_FALSE(intent->outcome);

    const auto outcome = parse_journal_line(
        R"({"time":"t","kind":"outcome","id":"A","broker":"dxtrade","account":"D1","request":{},)"
        R"("outcome":"accepted","status":"FILLED","reason":"","orderId":4711,"filledQuantity":100,)"
        R"("averagePrice":187.2,"fills":[{"q":100}]})");
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->outcome);
    EXPECT_EQ(outcome->outcome->status, "FILLED");
    EXPECT_EQ(outcome->outcome->order_id, "4711");
    // Unknown members keep their JSON types, including the nested array.
    EXPECT_EQ(outcome->extra, nlohmann::json::parse(R"({"filledQuantity":100,"averagePrice":187.2,"fills":[{"q":100}]})"));

    // Members of the wrong type are left empty, never a failure; today's lines have nothing extra.
    const auto odd = parse_journal_line(
        R"({"time":"t","kind":"outcome","id":"B","outcome":"unknown","status":null,"reason":7,"orderId":{}})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->outcome->status, "");
    // A numeric reason is not turned into text, unlike a numeric order id. This line also lacks
    // broker, account and request, and still parses.
    EXPECT_EQ(odd->outcome->reason, "");
    EXPECT_EQ(odd->outcome->order_id, "");
    // Known members with a wrong type are not moved to the extra ones either.
    EXPECT_TRUE(odd->extra.empty());
    const auto today = parse_journal_line(
        journal_line("t", "outcome", "C", "ibkr", "DU1", kRequest, JournalOutcome{"accepted", "WORKING", "", "9"}));
    ASSERT_TRUE(today);
    EXPECT_TRUE(today->extra.empty());
    EXPECT_EQ(today->request, kRequest);
}

TEST(Journal, PathFollowsXdgStateHomeThenHome) {
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied because setenv may invalidate the pointers from getenv. Afterwards the pointers serve
    // only to tell an unset variable from an empty one.
    const std::string state = saved_state ? saved_state : "";
    const std::string home = saved_home ? saved_home : "";

    ::setenv("XDG_STATE_HOME", "/st", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(journal_path().value(), std::filesystem::path("/st/quorvane/orders.jsonl"));
    ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(journal_path().value(), std::filesystem::path("/h/.local/state/quorvane/orders.jsonl"));
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    // With neither variable there is no place to derive, so the result is an error rather than a
    // relative path.
    EXPECT_FALSE(journal_path());

    // Both variables are unset at this point, so one that was unset at the start needs no action.
    if (saved_state) ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace quorvane::core
