// `credentials set | status | delete` against a real gnome-keyring on a private session bus: the
// prompt on a pseudo-terminal and the piped password, what secret-tool and a following DXtrade
// login find, and the store's failures with their advice.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/dxtrade_e2e_support.hpp"
#include "support/pty_process.hpp"

namespace quorvane::test {
namespace {

using testing::HasSubstr;

// The quote inside this password shows whether piping, storing and looking it up keep special
// characters; the lookup after the piped `set` has to return it unchanged.
constexpr const char* kNewPassword = "n3w-Pw\"x";
// Beside the trader's full password s3cr"et-Pw9 stands the piece after its quote, and for n3w-Pw"x
// only the piece before it. A leak that escapes the quote, such as s3cr\"et-Pw9 in JSON, no longer
// contains the full text but still contains et-Pw9.
const std::vector<std::string> kSecrets = {kTraderPassword, "et-Pw9", "n3w-Pw", "stray-Pw"};

// The terminal's "\r\n" as "\n".
std::string unix_lines(std::string text) {
    // Erasing one character at `at` removes the '\r' and leaves the '\n' in its place, so the
    // search can go on from the same index: "a\r\nb" matches at 1 and becomes "a\nb". A '\r'
    // without a '\n' after it stays.
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
}

void expect_no_secret(const std::string& text, const std::string& what) {
    // EXPECT rather than ASSERT lets the loop go on after a hit, so one failing run names each
    // fragment that leaked.
    for (const auto& secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << what;
}

// quorvane-cli with the keyring's environment and `input` on standard input.
ProcessResult cli(const KeyringFixture& keyring, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{QUORVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // `auto` makes this a copy, so the variable added below reaches this run's environment and not
    // the fixture's.
    auto env = keyring.environment();
    env["QUORVANE_DEBUG"] = "\x01unset";
    auto result = run_process(argv, env, input);
    // Both streams of each run made through this helper are searched for secrets, so the tests
    // need no leak check of their own for these runs. The last argument labels the failure.
    expect_no_secret(result.out + result.err, args.empty() ? "" : args.back());
    return result;
}

// The items secret-tool finds for an entry, by object path.
std::vector<std::string> item_paths(const KeyringFixture& keyring, const std::string& entry) {
    // The two streams are joined here so that the result does not depend on which of them carries
    // the path lines.
    auto found = keyring.secret_tool({"search", "--all", "service", "quorvane", "username", entry});
    std::vector<std::string> paths;
    // An item's path stands alone in brackets: "[/a/1]" has 6 characters, and substr(1, 4) gives
    // "/a/1". A duplicate entry yields one path per item, which is what the callers count.
    for (const auto& line : lines_with(found.out + found.err, "[/")) paths.push_back(line.substr(1, line.size() - 2));
    return paths;
}

const std::string kStoredStatus = "Collection: /org/freedesktop/secrets/collection/login (unlocked)\n"
                                  "Username:   trader-ann\n"
                                  "Password:   stored\n";

// Typed at the prompt (user name echoed, password not), stored where secret-tool and the next
// login find it, reported by status; replaced from standard input, duplicates included; deleted.
TEST(Credentials, SetStatusDeleteAndTheNextLogin) {
    Trader trader(false);
    const KeyringFixture& keyring = trader.keyring();
    DxTradeSim sim(fixture_path("dxtrade/reports.json"));
    // A file that still holds a login: `set` warns about it and leaves the file as it is.
    const auto with_login = trader.dir().write(
        "with-login.toml", "[broker]\nbase_url = \"" + sim.base_url() + "\"\nusername = \"old\"\npassword = \"old-1\"\n");
    // Read before `set` runs and compared afterwards, so any rewrite of the file would show, even
    // one that kept the login.
    const std::string file_text = TempDir::read(with_login);

    // This run needs a terminal on standard input, because `set` without --password-stdin refuses
    // a pipe; cli() could not reach the prompts.
    PtyProcess prompt({QUORVANE_CLI_PATH, "-c", with_login.string(), "credentials", "set"}, {{"QUORVANE_DEBUG", "\x01unset"}});
    // Input is typed only once its prompt has been seen. Without the wait, the echo check could
    // run before the program had set up the terminal, and a failed wait must stop the test because
    // nothing after it would mean anything.
    ASSERT_TRUE(prompt.wait_for("Username: ")) << prompt.output();
    EXPECT_TRUE(prompt.echo_on());
    prompt.type(std::string(kTraderName) + "\n");
    ASSERT_TRUE(prompt.wait_for("Password: ")) << prompt.output();
    // Checked as soon as the prompt is visible, so echo must be off before the prompt is written;
    // switching it off afterwards would leave a moment in which typed characters show.
    EXPECT_FALSE(prompt.echo_on());
    prompt.type(std::string(kTraderPassword) + "\n");
    EXPECT_EQ(prompt.wait_exit(), 0) << prompt.output();
    // Terminal settings outlive the process that changed them, so this reads what a user's shell
    // would be left with.
    EXPECT_TRUE(prompt.echo_on());
    // The whole transcript is compared. The user name appears because the terminal echoes it,
    // while the password line holds nothing but its line break, which the program has to print
    // itself as the typed one is not echoed.
    EXPECT_EQ(unix_lines(prompt.output()),
              "Username: trader-ann\n"
              "Password: \n"
              "Stored the login of trader-ann in the credential store\n"
              "Warning: " + with_login.string() +
                  " still holds broker.username and broker.password: the next command that loads it moves them into "
                  "the credential store over the ones just set; delete them from the file to keep these\n");
    expect_no_secret(prompt.output(), "the terminal");
    EXPECT_EQ(TempDir::read(with_login), file_text);

    // The form of the migration: attributes, label and the default collection.
    EXPECT_EQ(keyring.secret_tool({"lookup", "service", "quorvane", "username", "username"}).out, kTraderName);
    EXPECT_EQ(keyring.secret_tool({"lookup", "service", "quorvane", "username", "password"}).out, kTraderPassword);
    auto listing = keyring.secret_tool({"search", "--all", "service", "quorvane", "username", "password"});
    const std::string all = listing.out + listing.err;
    // The search is put to the login collection object itself, so a hit proves that the item lives
    // there and not in some other collection that a search over the whole service would also
    // cover.
    auto in_login = keyring.service_call(KeyringFixture::kLoginCollection, "org.freedesktop.Secret.Collection.SearchItems",
                                         {"dict:string:string:service,quorvane,username,password"});
    EXPECT_THAT(in_login.out, HasSubstr("object path \"/org/freedesktop/secrets/collection/login/"));
    EXPECT_THAT(all, HasSubstr("label = password@quorvane:default (quorvane-secret-service v1)\n"));
    // Lookups use only service and username; target and application are pinned as well, since an
    // item lacking them would still be found above.
    for (const char* attribute : {"attribute.service = quorvane\n", "attribute.username = password\n",
                                  "attribute.target = default\n", "attribute.application = quorvane-secret-service\n"})
        EXPECT_THAT(all, HasSubstr(attribute));

    auto status = cli(keyring, {"credentials", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, kStoredStatus);
    EXPECT_EQ(status.err, "");

    auto login = trader.run(trader.config(sim.base_url(), "D1001"), {"status"});
    ASSERT_EQ(login.status, 0) << login.err;
    auto posted = sim.requests_to("/api/auth/login");
    // The size is asserted before posted[0] is used; a second login request would fail here too.
    ASSERT_EQ(posted.size(), 1u);
    // The password reaches the platform intact: its quote is escaped once for JSON, and the pair
    // matches what was typed at the prompt.
    EXPECT_EQ(posted[0]["body"], R"({"password":"s3cr\"et-Pw9","username":"trader-ann"})");
    expect_password_only_in_login(login, sim);

    // A stray second password item: status refuses it, a piped `set` replaces both.
    // An extra attribute keeps the keyring from replacing the item: a second one that matches.
    ASSERT_EQ(keyring.secret_tool({"store", "--label=stray", "service", "quorvane", "username", "password", "target",
                                   "default", "copy", "2"},
                                  "stray-Pw")
                  .status,
              0);
    // The steps below rest on there really being two items. Had the keyring replaced the first
    // one, the duplicate case would go untested.
    ASSERT_EQ(item_paths(keyring, "password").size(), 2u);
    auto duplicated = cli(keyring, {"credentials", "status"});
    // Duplicates count as a failure although the report is complete: the report goes to standard
    // output, the advice to standard error, and the exit status is 1.
    EXPECT_EQ(duplicated.status, 1);
    EXPECT_EQ(duplicated.out, "Collection: /org/freedesktop/secrets/collection/login (unlocked)\n"
                              "Username:   trader-ann\n"
                              "Password:   stored 2 times\n");
    EXPECT_EQ(duplicated.err, "Hint: replace them with one login: quorvane-cli credentials set\n");

    // Only the first line of the input is the password, and its line ending is dropped as a whole.
    // From n3w-Pw"x, "\r\n" and a further line, exactly n3w-Pw"x is stored, as the lookup below
    // shows.
    auto piped = cli(keyring, {"credentials", "set", "--username", "trader-bob", "--password-stdin"},
                     std::string(kNewPassword) + "\r\nnot this line\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "Stored the login of trader-bob in the credential store\n");
    EXPECT_EQ(keyring.secret_tool({"lookup", "service", "quorvane", "username", "password"}).out, kNewPassword);
    // One item is left of the two, so `set` clears all matching entries instead of overwriting
    // one; a leftover would make status report "stored 2 times" again.
    EXPECT_EQ(item_paths(keyring, "password").size(), 1u);
    EXPECT_EQ(cli(keyring, {"credentials", "status"}).out,
              "Collection: /org/freedesktop/secrets/collection/login (unlocked)\n"
              "Username:   trader-bob\n"
              "Password:   stored\n");

    // Refused before the store is touched.
    auto empty = cli(keyring, {"credentials", "set", "--username", "x", "--password-stdin"}, "\n");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "Error: the password is empty; nothing stored\n");
    auto no_name = cli(keyring, {"credentials", "set", "--password-stdin"}, "pw\n");
    // A missing user name gives status 2, whereas an empty password and a missing terminal give 1,
    // so scripts can tell the cases apart.
    EXPECT_EQ(no_name.status, 2);
    auto no_terminal = cli(keyring, {"credentials", "set", "--username", "x"}, "pw\n");
    // The pipe does hold a password, but without --password-stdin it is not read: the prompt
    // insists on a terminal.
    EXPECT_EQ(no_terminal.status, 1);
    EXPECT_THAT(no_terminal.err, testing::StartsWith("Error: standard input is not a terminal"));
    // The name stored before the three refused runs is still there; "x" here would mean that one
    // of them had written to the store.
    EXPECT_EQ(keyring.secret_tool({"lookup", "service", "quorvane", "username", "username"}).out, "trader-bob");

    auto deleted = cli(keyring, {"credentials", "delete"});
    EXPECT_EQ(deleted.status, 0);
    // The two entries are the user name and the password. A second delete finds none and still
    // succeeds, so the command can be repeated without harm.
    EXPECT_EQ(deleted.err, "Removed 2 entries from the credential store\n");
    auto again = cli(keyring, {"credentials", "delete"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "Removed 0 entries from the credential store\n");
    auto gone = cli(keyring, {"credentials", "status"});
    // An empty store gives the same exit status as a duplicated one; the hint tells them apart.
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "Collection: /org/freedesktop/secrets/collection/login (unlocked)\n"
                        "Username:   not stored\n"
                        "Password:   not stored\n");
    EXPECT_EQ(gone.err, "Hint: store the login with: quorvane-cli credentials set\n");
}

// Ctrl-C at the password prompt ends the run with the terminal echoing again.
TEST(Credentials, InterruptedPromptRestoresTheTerminal) {
    TempDir home;
    // The bus address leads nowhere, yet the prompt has to appear, so this test needs no keyring.
    PtyProcess prompt({QUORVANE_CLI_PATH, "credentials", "set", "--username", "u"},
                      {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_TRUE(prompt.wait_for("Password: ")) << prompt.output();
    EXPECT_FALSE(prompt.echo_on());
    // Byte 3 is Ctrl-C, which the terminal turns into SIGINT. No newline is sent, so the password
    // is still incomplete when the signal arrives.
    prompt.type("half-typed\x03");
    // SIGINT is 2, so 130 is expected, the status a shell reports for a command ended by that
    // signal.
    EXPECT_EQ(prompt.wait_exit(), 128 + SIGINT) << prompt.output();
    EXPECT_TRUE(prompt.echo_on());
    EXPECT_EQ(prompt.output().find("half-typed"), std::string::npos);
}

// No provider on the bus, then a locked collection: the store's message and what to start or unlock.
TEST(Credentials, StoreFailuresSayWhatToStartOrUnlock) {
    // The hint contains a single newline, at its end. Together with the error line that makes the
    // two newlines counted below, so a bus error spread over several lines would be noticed.
    const std::string start_hint =
        "Hint: start a Secret Service: on a desktop, log in to a session that runs gnome-keyring or KWallet; on a "
        "headless machine, start a session bus and an unlocked gnome-keyring from a script: export "
        "DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address); printf '%s' \"$KEYRING_PASSWORD\" | "
        "gnome-keyring-daemon --unlock --components=secrets\n";
    const std::string unlock_hint =
        "Hint: unlock the keyring: on a desktop, accept the unlock prompt or unlock the Login keyring in Passwords and "
        "Keys; on a headless machine, stop gnome-keyring-daemon and start it unlocked from a script: printf '%s' "
        "\"$KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets\n";
    {
        KeyringFixture bus_only({.provider = KeyringFixture::Provider::None});
        auto status = cli(bus_only, {"credentials", "status"});
        EXPECT_EQ(status.status, 1);
        EXPECT_EQ(status.out, "");
        // Only the start and the end are pinned; the text between them comes from the bus and may
        // vary.
        EXPECT_THAT(status.err, testing::StartsWith("Credential store failed: Platform secure storage failure: no "
                                                    "Secret Service provider (org.freedesktop.secrets) on the D-Bus "
                                                    "session bus: "));
        EXPECT_THAT(status.err, testing::EndsWith("\n" + start_hint));
        EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 2) << status.err;
    }
    {
        // The entries are stored while the collection is still unlocked, as creating items in a
        // locked one would need the unlock prompt that nobody answers here.
        KeyringFixture keyring;
        for (const char* entry : {"username", "password"})
            ASSERT_EQ(keyring.secret_tool({"store", "--label=x", "service", "quorvane", "username", entry, "target",
                                           "default"},
                                          entry == std::string("username") ? kTraderName : kTraderPassword)
                          .status,
                      0);
        keyring.lock();
        auto status = cli(keyring, {"credentials", "status"});
        // Attributes can be searched while a collection is locked, but secrets cannot be read.
        // Status therefore finds both entries and succeeds, yet cannot show the user name, because
        // that is kept as the secret of its own entry.
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.out, "Collection: /org/freedesktop/secrets/collection/login (locked)\n"
                              "Username:   stored (locked, not shown)\n"
                              "Password:   stored\n");
        // Without anyone to answer the unlock prompt, it ends dismissed.
        auto set = cli(keyring, {"credentials", "set", "--username", "u", "--password-stdin"}, "pw\n");
        EXPECT_EQ(set.status, 1);
        EXPECT_THAT(set.err, testing::StartsWith("Credential store failed: Couldn't access platform secure storage: "));
        EXPECT_THAT(set.err, testing::EndsWith("\n" + unlock_hint));
        EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 2) << set.err;
        // The failed `set` must leave the collection as it was, still locked.
        EXPECT_TRUE(keyring.is_locked());
    }
}

}  // namespace
}  // namespace quorvane::test
