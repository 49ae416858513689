// The local session's socket folder checks, peer credentials, line framing, hello and profile names.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvane/core/session/protocol.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::core::session {
namespace {

TEST(SessionFolder, OnlyAPrivateFolderOfTheUserIsUsed) {
    test::TempDir dir;
    // The expected owner is an argument, so the case of another user can be played with me + 1 and
    // needs no second account.
    const uid_t me = ::getuid();
    // make runs only when its case is reached, so each folder is prepared just before its check.
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> make;
        uid_t owner;
        std::string error;  // a part of the error text; empty: accepted
    };
    // The first path does not exist yet, so accepting it means creating it. The last does not
    // exist either, so the owner is checked on a newly made folder too.
    const std::vector<Case> cases = {
        {"private", [&] { return dir.path() / "ok"; }, me, ""},
        {"open to the group", [&] {
             auto p = dir.path() / "group";
             // The mode is set by a separate chmod because the umask limits the mode at creation
             // but not in chmod.
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0750);
             return p;
         }, me, "is open to other users (mode 750)"},
        {"open to all", [&] {
             auto p = dir.path() / "all";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0777);
             return p;
         }, me, "is open to other users (mode 777)"},
        {"a symbolic link to a private folder", [&] {
             // The target is a private folder that would pass by itself, so the refusal can only
             // be due to the link.
             auto target = dir.path() / "target";
             std::filesystem::create_directory(target);
             ::chmod(target.c_str(), 0700);
             auto link = dir.path() / "link";
             std::filesystem::create_directory_symlink(target, link);
             return link;
         }, me, "is a symbolic link; refusing to use it"},
        {"a file", [&] { return dir.write("file", "x"); }, me, "is not a folder"},
        {"another user's", [&] { return dir.path() / "theirs"; }, me + 1, "belongs to user id"},
    };
    for (const auto& c : cases) {
        const auto path = c.make();
        auto result = ensure_private_folder(path, c.owner);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().display();
            struct stat info {};
            // lstat does not follow links, so this looks at the path itself. Of the mode, only the
            // nine permission bits are compared.
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), Error::Kind::IoError) << c.name;
            EXPECT_NE(result.error().message().find(c.error), std::string::npos) << c.name << ": " << result.error().message();
        }
    }
}

TEST(SessionFolder, RuntimeFolderOrTmpWithTheUserId) {
    // The value is copied before setenv changes it; afterwards the pointer only tells whether the
    // variable was set at all.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    EXPECT_EQ(socket_folder(), std::filesystem::path("/run/user/77/quorvane"));
    EXPECT_EQ(socket_path("p"), std::filesystem::path("/run/user/77/quorvane/p.sock"));
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty variable counts as unset. The fallback carries the user id because /tmp is shared
    // by all users.
    EXPECT_EQ(socket_folder(), std::filesystem::path("/tmp/quorvane-" + std::to_string(::getuid())));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(socket_folder(), std::filesystem::path("/tmp/quorvane-" + std::to_string(::getuid())));
    // The variable is unset at this point, so there is something to restore only if it existed
    // before.
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(SessionPeer, OnlyTheSameUserIdIsAccepted) {
    EXPECT_TRUE(check_peer_uid(1000, 1000));
    // The first argument is the peer and the second the expected user, so the message names 1001.
    auto refused = check_peer_uid(1001, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "IO error: refused a connection of user id 1001");

    // Both ends of the pair belong to this process, so the peer's user id must be our own.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto uid = peer_uid(pair[0]);
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::getuid());
    ::close(pair[0]);
    ::close(pair[1]);
    // A bad descriptor gives an error and not some user id.
    EXPECT_FALSE(peer_uid(-1));
}

TEST(SessionLines, LinesAcrossReadsAndTheBound) {
    // Feeding and taking lines are separate steps: a feed may complete no line or several, and
    // next gives nothing until a newline has arrived.
    LineReader reader(10);
    ASSERT_TRUE(reader.feed("ab"));
    EXPECT_EQ(reader.next(), std::nullopt);
    // Completes "abc", whose carriage return is dropped, then adds a line of exactly 10 bytes. The
    // unfinished "xy" remains as the 2 buffered bytes.
    ASSERT_TRUE(reader.feed("c\r\n0123456789\nxy"));
    EXPECT_EQ(reader.next(), "abc");
    EXPECT_EQ(reader.next(), "0123456789");  // exactly the bound
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.buffered(), 2u);

    struct Case {
        const char* name;
        std::vector<std::string> feeds;
    };
    // With a bound of 10, the first line has 11 bytes; the second reaches 7 + 4 = 11 without a
    // newline; the third has 12 after a good "ok". The bound must therefore hold before a line is
    // complete.
    for (const Case& c : std::vector<Case>{{"a complete line", {"01234567890\n"}},
                                           {"an unfinished line", {"0123456", "7890"}},
                                           {"after a good line", {"ok\n012345678901"}}}) {
        LineReader bounded(10);
        Result<void> fed;
        for (const auto& feed : c.feeds) {
            fed = bounded.feed(feed);
            if (!fed) break;
        }
        ASSERT_FALSE(fed) << c.name;
        EXPECT_EQ(fed.error().display(), "IO error: line longer than 10 bytes") << c.name;
        // A newline alone would fit the bound, but after an overlong line the reader can no longer
        // tell where a message starts, so it refuses further input.
        EXPECT_FALSE(bounded.feed("\n")) << c.name << ": the reader stays spoilt";
        // The excess is not kept, so a peer cannot make the buffer grow past the bound.
        EXPECT_LE(bounded.buffered(), 10u) << c.name;
    }
}

TEST(SessionMessages, GarbageAndHellos) {
    struct Case {
        std::string line;
        std::string error;  // of parse_message, then of check_hello; empty: accepted
    };
    // A version in quotes is a JSON error, since it has the wrong type; a well-formed but
    // different version is an IO error that names both versions.
    const std::vector<Case> cases = {
        {"not json", "JSON error:"},
        {"[1,2]", "JSON error: a message must be a JSON object"},
        {R"({"version":1})", "JSON error: a message needs a string \"type\""},
        {R"({"type":"state","id":1})", "JSON error: the first message must be a hello"},
        {R"({"type":"hello"})", "JSON error: the hello needs an integer \"version\""},
        {R"({"type":"hello","version":"1"})", "JSON error: the hello needs an integer \"version\""},
        {R"({"type":"hello","version":2})",
         "IO error: protocol version 2 is not supported (this session speaks version 1)"},
        {R"({"type":"hello","version":1})", ""},
    };
    for (const auto& c : cases) {
        auto message = parse_message(c.line);
        // A parse error is carried over into the result of the second step, so one expected text
        // serves for both; check_hello runs only on a message that parsed.
        Result<void> checked = message ? check_hello(*message) : Result<void>(fail(message.error()));
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.line;
        } else {
            ASSERT_FALSE(checked) << c.line;
            // Only the beginning is compared, because the rest of a JSON error may hold the
            // parser's own wording.
            EXPECT_TRUE(checked.error().display().starts_with(c.error)) << c.line << ": " << checked.error().display();
        }
    }
    EXPECT_EQ(wire_line(hello_request()), "{\"type\":\"hello\",\"version\":1}\n");
    // The keys come out in alphabetical order. A null id, as for a message whose id is not known,
    // is left out instead of being written as null.
    EXPECT_EQ(wire_line(error_answer(7, "no")), "{\"id\":7,\"message\":\"no\",\"type\":\"error\"}\n");
    EXPECT_EQ(wire_line(error_answer(nullptr, "no")), "{\"message\":\"no\",\"type\":\"error\"}\n");
}

TEST(SessionProfile, BrokerAccountAndTheConfigurationFile) {
    test::TempDir dir;
    // Both files are empty, so a difference between their profile names can come only from their
    // paths.
    const auto first = dir.write("a.toml", "");
    const auto second = dir.write("b.toml", "");
    Config config;
    config.account.id = "D1001";
    const std::string name = profile_name(config, first);
    EXPECT_TRUE(name.starts_with("dxtrade-D1001-")) << name;
    // The prefix is followed by eight characters that depend on the file, which keeps two
    // configurations of one account apart.
    EXPECT_EQ(name.size(), std::string("dxtrade-D1001-").size() + 8);
    EXPECT_EQ(profile_name(config, dir.path() / "." / "a.toml"), name) << "the real path counts";
    EXPECT_NE(profile_name(config, second), name);
    config.broker.broker_type = BrokerType::Ibkr;
    // The slashes and the space are dropped and the dots kept, giving "..U1x". Without a slash the
    // name cannot lead out of the socket folder when it becomes a file name.
    config.account.id = "../U 1/x";
    EXPECT_TRUE(profile_name(config, first).starts_with("ibkr-..U1x-"));
    // Without an account id the name has "default" in its place.
    config.account.id.reset();
    EXPECT_TRUE(profile_name(config, first).starts_with("ibkr-default-"));
}

}  // namespace
}  // namespace quorvane::core::session
