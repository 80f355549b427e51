// The goal, init, chat, help, login, logout and feedback commands in the real program, in tmux at
// 160x100 against the emulator program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/support/velkor_session.hpp"
#include "platform/text/text.hpp"
#include "support/text_checks.hpp"

namespace fs = std::filesystem;
// The fixture, its helpers and the style names.
using namespace velkor::e2e;
using velkor::testing::count_of;

namespace {

// Shown after Ctrl+R. The tests wait for it to know that the reset has been handled before they go
// on.
constexpr const char* RESET_LINE = "velkor has been reset, enter a command to continue.";

// Returns a changed copy and leaves the caller's text alone. It fills the {site} placeholder of
// the golden help screen and, with an empty replacement, cuts the token line out of the settings.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  return velkor::platform::text::replace(s, from, to);
}

// The pane has 100 rows so that the whole help text is on the screen at once and can be compared
// with the golden file.
TEST(CommandsE2E, HelpScreenAndLookups) {
  VelkorSession p(160, 100);
  p.start();
  p.enter("/help");
  p.wait_for("T&Cs are available at ");
  std::vector<std::string> rows;
  {
    // Trailing blanks are cut from each row so that padding does not affect the comparison. For a
    // row of blanks alone, find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves an
    // empty row.
    std::istringstream screen(p.tmux().capture());
    for (std::string row; std::getline(screen, row);) {
      rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    }
  }
  // The heading must be the whole row, so the word HELP inside another line does not match. Two
  // rows above it belong to the golden text, hence the check that they exist before the iterator
  // steps back.
  const auto help = std::find(rows.begin(), rows.end(), " HELP");
  ASSERT_NE(help, rows.end());
  ASSERT_GE(help - rows.begin(), 2);
  std::string shown;
  // Collects from two rows above the heading down to the T&Cs row, that row included. What the
  // pane shows before or after the help is left out.
  for (auto it = help - 2; it != rows.end(); ++it) {
    shown += *it + "\n";
    if (it->starts_with(" T&Cs are available at ")) break;
  }
  const std::string golden =
      slurp(velkor::e2e::source_dir() / "tests/e2e/commands/help_screen.golden");
  // The emulator's address is known once the test runs, so the golden file carries {site} in its
  // place.
  EXPECT_EQ(shown, replaced(golden, "{site}", p.backend.env.at("VELKOR_SITE_URL")));

  // Three spellings of one lookup: the bare name, upper case with leading slashes, and the name
  // followed by a further word. All of them must find the entry for /goal.
  for (const std::string word : {"goal", "//GOAL", "goal extra"}) {
    SCOPED_TRACE(word);
    p.expect_command_mode();
    p.enter("/help " + word);
    p.wait_new("Start a new goal: describe what you want changed");
    EXPECT_EQ(p.style_of("/goal"), GREEN);
  }
  p.expect_command_mode();
  p.enter("/help nope");
  p.wait_new("Command '/nope' not recognized.");
  EXPECT_EQ(p.style_of("Command '/nope' not recognized."), RED);
}

// Enter on a word that names no command answers it once and keeps it in the box, unbroken, so
// the user mends it in place and Enter runs the mended command.
TEST(CommandsE2E, MistypedCommandIsAnsweredAndKeptForMending) {
  VelkorSession p(160, 100);
  p.start();
  p.expect_command_mode();
  const std::string refused = "Command not recognised. Type '/help' for a list of commands.";
  // A tmux format that gives the cursor's column and row as one string, so two positions can be
  // compared directly.
  const std::string cursor = "#{cursor_x},#{cursor_y}";
  p.tmux().send_text("/halp");
  // The cursor is read after the word has been drawn. Read earlier, it could be the position
  // halfway through the typing.
  p.tmux().wait_for([&] { return p.since_mark().find("/halp") != std::string::npos; },
                    std::chrono::seconds(30), "the typed word");
  const std::string typed_at = p.tmux().format(cursor);
  p.tmux().send_keys({"Enter"});
  p.wait_new(refused);
  EXPECT_EQ(p.style_of(refused), RED);
  // The box still holds the word on its one line, the cursor after it.
  EXPECT_EQ(p.tmux().format(cursor), typed_at);
  const std::string after = p.since_mark();
  // One refusal for one Enter, and below it the word again. The second search starts at the
  // refusal, so the word's echo above it cannot satisfy the check.
  EXPECT_EQ(count_of(after, refused), 1u) << after;
  EXPECT_NE(after.find("/halp", after.find(refused)), std::string::npos) << after;

  // Three backspaces turn "/halp" into "/h", and "elp" then makes it "/help". This works only if
  // the refused word is still in the box with the cursor at its end.
  p.tmux().send_keys({"BSpace", "BSpace", "BSpace"});
  p.tmux().send_text("elp");
  p.tmux().send_keys({"Enter"});
  p.wait_new("T&Cs are available at ");
  // The count is still one, so the mended command was not refused as well. After the last line of
  // the help the old word must not appear again, which shows that the box let go of it.
  EXPECT_EQ(count_of(p.since_mark(), refused), 1u) << p.since_mark();
  EXPECT_EQ(p.since_mark().find("/halp", p.since_mark().find("T&Cs are available at ")),
            std::string::npos)
      << p.since_mark();
}

// On 40 rows the top of /help is out of view: Shift+PageUp reaches it (and the welcome text above
// it), Shift+PageDown comes back to the end, and the pane follows new output again.
TEST(CommandsE2E, HelpScrollsFromTheKeyboard) {
  VelkorSession p;
  p.start();
  p.enter("/help");
  p.wait_for("T&Cs are available at ");
  // Looks at what the pane shows at this moment, which is how the test tells which part of the
  // help is in view.
  const auto shows = [&](const std::string& text) {
    return p.tmux().capture().find(text) != std::string::npos;
  };
  // If the heading were already visible, the scrolling below would prove nothing.
  ASSERT_FALSE(shows(" HELP\n")) << p.tmux().capture();
  // Presses the key until the welcome text shows, with a pause for the pane to redraw after each
  // press. The limit of 20 presses, about two seconds of pauses, keeps a pane that does not scroll
  // from holding the test in the loop.
  for (int i = 0; i < 20 && !shows("Welcome to velkor!"); ++i) {
    p.tmux().send_keys({"S-PPage"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  p.tmux().wait_for_text("Welcome to velkor!", std::chrono::seconds(30));
  EXPECT_TRUE(shows(" HELP\n")) << p.tmux().capture();
  // The end of the help must have left the view, so the pane really moved and did not just show
  // everything.
  EXPECT_FALSE(shows("T&Cs are available at ")) << p.tmux().capture();
  for (int i = 0; i < 20 && !shows("T&Cs are available at "); ++i) {
    p.tmux().send_keys({"S-NPage"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  p.wait_for("T&Cs are available at ");
  EXPECT_FALSE(shows("Welcome to velkor!"));
  // Back at the end, new output shows as it comes.
  p.enter("/help nope");
  p.wait_for("Command '/nope' not recognized.");
}

// Every submission brings the pane back to its end, scrolled up or not; output that arrives
// while the pane is scrolled up puts a marker on its last row until Ctrl+End.
TEST(CommandsE2E, SubmittingFollowsTheOutputAndNewOutputBelowIsMarked) {
  VelkorSession p;
  p.start_logged_in();
  const std::string marker = "new output below: Ctrl+End";
  const auto shows = [&](const std::string& text) {
    return p.tmux().capture().find(text) != std::string::npos;
  };
  // Scrolls up until the given text is out of view. The tests below need that starting point: if
  // the text comes back afterwards, it was the submission that moved the pane.
  const auto page_up_until_gone = [&](const std::string& text) {
    for (int i = 0; i < 20 && shows(text); ++i) {
      p.tmux().send_keys({"S-PPage"});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(shows(text)) << p.tmux().capture();
  };
  p.enter("/help");
  p.wait_for("T&Cs are available at ");
  page_up_until_gone("T&Cs are available at ");
  // Enter on a command line.
  p.enter("/help scrolled");
  // The answer is printed at the end of the output, so seeing it without pressing a scroll key
  // shows that Enter brought the pane back.
  p.wait_for("Command '/scrolled' not recognized.");
  EXPECT_FALSE(shows(marker));

  // Ctrl+S; then the reply arrives while the pane is scrolled up.
  const std::string prompt = "Please enter your feedback (Ctrl+S or Ctrl+Enter to submit)";
  // The delay of 5000 ms leaves time to submit the feedback, see the pane return to its end and
  // scroll up again before the reply is printed.
  p.backend.control("POST", "script",
                    Json{{"match", {{"route", "documents.create"}}}, {"delay_ms", 5000}}.dump());
  p.enter("/feedback");
  p.wait_for(prompt);
  page_up_until_gone(prompt);
  p.tmux().send_text("late");
  p.tmux().send_keys({"C-s"});
  // The prompt was scrolled out of view just before, so its return shows that Ctrl+S also moves
  // the pane to its end.
  p.wait_for(prompt);
  page_up_until_gone(prompt);
  // The marker appears while the thank-you line is still out of view. Ctrl+End then shows that
  // line and removes the marker.
  p.wait_for(marker);
  const std::string thanks = "Thank you! Your feedback has been recorded.";
  EXPECT_FALSE(shows(thanks)) << p.tmux().capture();
  p.tmux().send_keys({"C-End"});
  p.wait_for(thanks);
  p.tmux().wait_for([&] { return !shows(marker); }, std::chrono::seconds(30), "the marker gone");
}

// The word looked up is a real command, yet it is reported as not recognised: the lookup depends
// on the README, which the backend answers here with 404.
TEST(CommandsE2E, HelpRefusesLookupsWithoutTheReadme) {
  VelkorSession p(160, 100);
  // The rule is set before the program starts, so it is in place for the first request for the
  // README.
  p.backend.control("POST", "script",
                    R"({"match": {"route": "readme"}, "reply": {"status": 404}, "times": 0})");
  p.start();
  p.enter("/help goal");
  p.wait_for("Command '/goal' not recognized.");
}

// A listener of the test's own on the sign-in port.
struct Occupied {
  explicit Occupied(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The earlier logins used the same port, and connections closed a moment ago can linger on it.
    // Without this option the bind could fail for that reason.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The listen is tried only after a successful bind, and ok is true when both succeed.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~Occupied() { ::close(fd); }
  int fd;
  bool ok = false;
};

// Three logins on one port: the first registers the user, the second finds the user registered,
// and the third meets a port that is taken. Each builds on what the one before left behind.
TEST(CommandsE2E, LoginRegistersOnceAndFailsOnATakenPort) {
  VelkorSession p(160, 100);
  const Json user = p.backend.control("POST", "users", R"({"email": "new@velkor.invalid"})");
  // The fake browser receives this record through its environment. It is built from the user the
  // backend has just created, so the tokens it hands over are ones the backend knows.
  const Json record = {{"user_id", user.at("uid")},
                       {"email", user.at("email")},
                       {"id_token", user.at("id_token")},
                       {"refresh_token", user.at("refresh_token")}};
  // The test picks the port itself because it has to occupy the same one later.
  const int port = velkor::e2e::free_port();
  p.start({{"VELKOR_LOCAL_PORT", std::to_string(port)},
           {"BROWSER", (velkor::e2e::source_dir() / "tests/support/fake_browser.sh").string()},
           {"FAKE_BROWSER_RECORD", record.dump()},
           {"VELKOR_DEV_ENV", "true"}});
  const std::string success = "You've been successfully logged in as new@velkor.invalid.";
  p.enter("/login");
  p.wait_for("If the login page didn't automatically open, please visit: http://localhost:" +
             std::to_string(port));
  p.wait_for(success);
  EXPECT_EQ(p.style_of(success), GREEN);

  const Json reads = p.backend.records("documents.get");
  // The first read finds no document, which is what leads to the registration. The user document
  // is then created before the billing document.
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.at(0).at("reply_status"), 404);
  const Json creates = p.backend.records("documents.create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates.at(0).at("target").get<std::string>().find("users?documentId="),
            std::string::npos);
  EXPECT_NE(creates.at(1).at("target").get<std::string>().find("billing?documentId="),
            std::string::npos);
  EXPECT_EQ(p.wait_event("vc_login_success").at("user_id"), user.at("uid"));
  // The e-mail sync may come after the success line, so the count is polled and not read once.
  p.tmux().wait_for([&] { return p.backend.requests("functions.sync_emails") > 0; },
                    std::chrono::seconds(30), "the e-mail sync");
  EXPECT_EQ(velkor::e2e::mode_of(p.settings()), 0600u);
  // Kept for the failed login at the end, which must leave the file exactly as it is now.
  const std::string settings = slurp(p.settings());
  EXPECT_NE(settings.find("login:\n  auto: true\n  token: " +
                          user.at("refresh_token").get<std::string>() + "\n"),
            std::string::npos)
      << settings;
  p.expect_command_mode();

  // The same account again: no registration, the same line.
  p.enter("/login");
  p.wait_new(success);
  // Still the two documents of the first login, so the second one created nothing.
  EXPECT_EQ(p.backend.requests("documents.create"), 2u);
  const std::string log = p.log();
  // The second search starts from the first message, so "already registered" has to come later in
  // the log than the registration itself.
  const auto registered = log.find("new@velkor.invalid successfully registered in Firestore.");
  ASSERT_NE(registered, std::string::npos) << log;
  EXPECT_NE(log.find("new@velkor.invalid already registered in Firestore", registered),
            std::string::npos)
      << log;
  p.expect_command_mode();

  // The port held by another listener: the flow cannot serve, the earlier login stays.
  Occupied taken(port);
  // If the port could not be taken, the login below would succeed and the rest of the test would
  // be about something else.
  ASSERT_TRUE(taken.ok);
  p.enter("/login");
  p.wait_new("Unable to login, please try again later.");
  // The other listener's address is never offered.
  EXPECT_EQ(p.since_mark().find("please visit"), std::string::npos) << p.since_mark();
  EXPECT_EQ(p.style_of("Unable to login, please try again later."), RED);
  const Json failed = p.wait_event("vc_login_fail");
  // The parameters are compared as a whole, so the event carries the reason and nothing more, and
  // it names no user although an earlier login is still stored.
  EXPECT_EQ(failed.at("params"), (Json{{"reason", "Unable to login"}}));
  EXPECT_FALSE(failed.contains("user_id"));
  EXPECT_EQ(slurp(p.settings()), settings);
  p.expect_command_mode();
}

// A sign-in left with Ctrl+R: the address the browser got answers no more, the box is back, and
// a new /login gets a new address on the same port.
TEST(CommandsE2E, CtrlRClosesAnAbandonedSignIn) {
  VelkorSession p(160, 100);
  const fs::path opened = p.home / "opened";
  const int port = velkor::e2e::free_port();
  p.start({{"VELKOR_LOCAL_PORT", std::to_string(port)},
           {"BROWSER", (velkor::e2e::source_dir() / "tests/support/checkout_browser.sh").string()},
           {"CHECKOUT_BROWSER_LOG", opened.string()}});
  // Gives the sign-in address from the last browser call, or an empty string while there is none
  // yet, so it can serve as a polling condition. The log line holds "1", a tab and a file address;
  // the page at that address holds the real one after "url=".
  auto address = [&] {
    std::string line;
    std::ifstream in(opened);
    for (std::string l; std::getline(in, l);) line = l;
    // A search from position 0 that must match at 0 is a prefix test. An absent or empty log
    // leaves the line empty and fails it.
    if (line.rfind("1\t", 0) != 0) return std::string();
    // The browser is handed a redirect page, whose refresh names the sign-in address.
    const std::string opened_page = line.substr(2);
    EXPECT_EQ(opened_page.rfind("file://", 0), 0u) << opened_page;
    const std::string html = slurp(opened_page.substr(7));
    const std::string key = "url=";
    const auto at = html.find(key);
    if (at == std::string::npos) return std::string();
    // The address runs from just after the key to the next quote. With the key at 10 and the quote
    // at 40, it starts at 14 and is 40 - 10 - 4 = 26 characters long.
    return html.substr(at + key.size(), html.find('"', at) - at - key.size());
  };
  p.enter("/login");
  p.tmux().wait_for([&] { return !address().empty(); }, std::chrono::seconds(30),
                    "the browser call");
  const std::string first = address();
  p.wait_for("please visit: " + first);
  p.tmux().send_keys({"C-r"});
  p.wait_for(RESET_LINE);
  // The address stays on the screen; one line says it no longer signs anyone in.
  p.wait_for("Sign-in withdrawn: the address shown above no longer signs you in.");
  p.expect_command_mode();
  // curl prints just the status code. It prints 000 when no HTTP reply came, as with a closed
  // port; 410 means the address is gone. Either shows that the address has stopped working.
  const auto fetched = velkor::e2e::run_command(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", first});
  EXPECT_TRUE(fetched.out == "000" || fetched.out == "410") << fetched.out;
  EXPECT_EQ(p.since_mark().find("Unable to login"), std::string::npos);
  // With the old log in place, address() would return the first address at once and the wait below
  // would end before the second browser call.
  fs::remove(opened);
  p.enter("/login");
  p.tmux().wait_for([&] { return !address().empty(); }, std::chrono::seconds(30),
                    "the second browser call");
  const std::string second = address();
  EXPECT_NE(second, first);
  const auto page = velkor::e2e::run_command(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", second});
  EXPECT_EQ(page.out, "200");
  // Quitting closes it too: nothing answers on the port once the program is gone.
  p.tmux().send_keys({"C-q"});
  // The program must have ended before the port is tried again, or the request could still be
  // answered.
  p.tmux().wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(velkor::e2e::run_command(
                {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", second})
                .out,
            "000");
}

TEST(CommandsE2E, LogoutForgetsTheStoredLogin) {
  VelkorSession p(160, 100);
  const Json user = p.start_logged_in();
  // The balance defaults are written and the e-mails synced in the background after a login. Both
  // waits let that finish, so that neither changes the settings after the snapshot nor adds a
  // request after the record is cleared.
  p.tmux().wait_for([&] { return slurp(p.settings()).find("balance:") != std::string::npos; },
                    std::chrono::seconds(30), "the balance defaults");
  p.expect_command_mode();
  p.tmux().wait_for([&] { return p.backend.requests("functions.sync_emails") > 0; },
                    std::chrono::seconds(30), "the e-mail sync");
  const std::string before = slurp(p.settings());
  // Empties the record of requests, so that what is counted below was caused by the logout.
  p.backend.control("DELETE", "requests", "{}");
  p.enter("/logout");
  p.wait_new("Logout successful!");
  EXPECT_EQ(p.style_of("Logout successful!"), GREEN);
  const std::string after = slurp(p.settings());
  // The file must equal the snapshot with the token line cut out, so the logout touches nothing
  // else: "auto: true" and the balance section stay.
  EXPECT_EQ(after,
            replaced(before, "  token: " + user.at("refresh_token").get<std::string>() + "\n", ""));
  EXPECT_EQ(after.find("token"), std::string::npos) << after;
  EXPECT_LT(after.find("auto: true"), after.find("balance:"));
  EXPECT_EQ(velkor::e2e::mode_of(p.settings()), 0600u);
  // The event can arrive after the success line. Waiting for it first makes the count of exactly
  // one request below reliable.
  p.wait_event("vc_cmd_logout");
  const Json all = p.backend.get("requests").at("requests");
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all.at(0).at("route"), "functions.analytics");

  // A restart makes no automatic login.
  p.backend.control("DELETE", "requests", "{}");
  p.start();
  p.expect_command_mode();
  // No token refresh was asked for, so "auto: true" without a token starts no login.
  EXPECT_EQ(p.backend.requests("token.refresh"), 0u);
  EXPECT_EQ(p.tmux().capture().find("successfully logged in"), std::string::npos);

  // Under a file-size limit of 0 the token cannot be removed: the user is told so, in place of the
  // success line, and the next start logs in again.
  velkor::e2e::store_login(p.home, user.at("refresh_token"));
  // Writing past the limit normally kills a process with SIGXFSZ. Ignoring the signal makes the
  // write fail with "File too large" instead, and both the limit and the ignored signal pass
  // through exec to the program.
  p.start({}, {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec '" + velkor::e2e::velkor_bin() + "'"});
  p.wait_logged_in(user);
  p.expect_command_mode();
  p.enter("/logout");
  const std::string refused =
      "The stored login could not be removed from .config/velkor/settings.yaml: [Errno 27] File "
      "too large";
  p.wait_new(refused);
  EXPECT_EQ(p.style_of(refused), RED);
  p.expect_command_mode();
  EXPECT_EQ(p.tmux().capture().find("Logout successful!"), std::string::npos);
  // The token is still in the file after the failed removal, which is why the start that follows
  // logs in again.
  EXPECT_NE(slurp(p.settings()).find(user.at("refresh_token").get<std::string>()),
            std::string::npos);
  p.start();
  p.wait_logged_in(user);
}

TEST(CommandsE2E, FeedbackSubmitsByEveryKeyAndReportsFailures) {
  VelkorSession p(160, 100);
  const Json user = p.start_logged_in({{"VELKOR_DEV_ENV", "true"}});
  const std::string prompt = "Please enter your feedback (Ctrl+S or Ctrl+Enter to submit)";
  const std::string thanks = "Thank you! Your feedback has been recorded.";
  p.expect_command_mode();
  p.enter("/feedback");
  p.wait_new(prompt);
  p.tmux().send_text("  first line");
  // Enter adds a line break in this prompt and does not submit. The blanks around the text are
  // trimmed, so the stored feedback is "first line", an empty line and "second".
  p.tmux().send_keys({"Enter", "Enter"});
  p.tmux().send_text("second  ");
  p.tmux().send_keys({"C-s"});
  p.wait_new(thanks);
  EXPECT_EQ(p.style_of(thanks), GREEN);
  const Json creates = p.backend.records("documents.create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates.at(0).at("path"), p.backend.documents_path() + "/feedback");
  const std::string body = creates.at(0).at("body");
  // The order of the fields is checked on the raw body, because the parsed Json object sorts its
  // keys and would hide it.
  std::size_t at = 0;
  for (const char* key : {"\"email\"", "\"user_id\"", "\"created_at\"", "\"feedback\"", "\"read\"",
                          "\"follow_up\""}) {
    const auto found = body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " " << body;
    at = found;
  }
  EXPECT_EQ(Json::parse(body).at("fields").at("feedback"),
            (Json{{"stringValue", "first line\n\nsecond"}}));
  EXPECT_EQ(p.wait_event("vc_feedback_success").at("user_id"), user.at("uid"));

  // Ctrl+J, and C-Enter once the program has asked for extended keys.
  for (const std::string key : {"C-j", "C-Enter"}) {
    SCOPED_TRACE(key);
    p.expect_command_mode();
    p.enter("/feedback");
    p.wait_new(prompt);
    p.tmux().send_text("sent by " + key);
    p.tmux().send_keys({key});
    p.wait_new(thanks);
  }
  // One document from the first submission and one from each of the two keys.
  EXPECT_EQ(p.backend.requests("documents.create"), 3u);

  p.expect_command_mode();
  p.enter("/feedback");
  p.wait_new(prompt);
  // Blanks alone count as no feedback: the submission is called off and the number of documents
  // stays at three.
  p.tmux().send_text("   ");
  p.tmux().send_keys({"C-s"});
  p.wait_new("Feedback submission cancelled or empty.");
  EXPECT_EQ(p.style_of("Feedback submission cancelled or empty."), YELLOW);
  EXPECT_EQ(p.backend.requests("documents.create"), 3u);

  p.expect_command_mode();
  p.enter("/feedback");
  p.wait_new(prompt);
  p.tmux().send_keys({"C-r"});
  p.wait_new(RESET_LINE);
  // The search starts after the prompt, which contains the word itself. Finding nothing there
  // means that neither the thank-you line nor the error line followed the reset.
  EXPECT_EQ(p.since_mark().find("feedback", p.since_mark().find(prompt) + prompt.size()),
            std::string::npos)
      << p.since_mark();
  p.wait_log("cmd_feedback was cancelled by user (Ctrl+R or programmatic abort).");

  // The rule makes a create for the feedback path fail with 500. The resend further down gets
  // through, and so shows that the kept text can be sent again.
  p.backend.control(
      "POST", "script",
      Json{{"match",
            {{"route", "documents.create"}, {"path", p.backend.documents_path() + "/feedback"}}},
           {"reply", {{"status", 500}}}}
          .dump());
  p.expect_command_mode();
  p.enter("/feedback");
  p.wait_new(prompt);
  p.tmux().send_text("this one fails");
  p.tmux().send_keys({"C-s"});
  const std::string error_line = "There was an error recording your feedback.: ";
  p.wait_new(error_line);
  EXPECT_EQ(p.style_of(error_line), RED);
  const Json failed = p.wait_event("vc_feedback_fail");
  EXPECT_FALSE(failed.contains("user_id"));
  // The first 20 characters of the reason are looked for on the screen. With the 45 of the error
  // line before them they make 65, well within the 160 columns.
  const std::string reason = failed.at("params").at("reason").get<std::string>();
  EXPECT_NE(reason.find("500"), std::string::npos) << failed.dump();
  // The cause is on the red line, and the text is not lost: it waits in the feedback prompt,
  // under the red line, and Ctrl+S sends it again.
  p.wait_new(error_line + reason.substr(0, 20));
  p.wait_new("this one fails");
  // The position matters: the text must stand below the error line, not just in the echo of what
  // was typed before it.
  EXPECT_GT(p.since_mark().find("this one fails", p.since_mark().find(error_line)),
            p.since_mark().find(error_line));
  p.tmux().send_keys({"C-s"});
  p.wait_new(thanks);
  EXPECT_EQ(p.since_mark().find("Command not recognised"), std::string::npos) << p.since_mark();
  const Json resent = p.backend.records("documents.create");
  // The last create is the resend, and its text is the same as the one that failed.
  EXPECT_EQ(Json::parse(resent.back().at("body").get<std::string>()).at("fields").at("feedback"),
            (Json{{"stringValue", "this one fails"}}));

  // With the backend stopped every Ctrl+S sends again and says why it failed; Ctrl+R leaves.
  p.expect_command_mode();
  p.backend.process.stop();
  p.enter("/feedback");
  p.wait_new(prompt);
  p.tmux().send_text("nobody listens");
  p.tmux().send_keys({"C-s"});
  p.wait_new(error_line);
  // The second Ctrl+S must wait until the text is back in the box, or it could submit an empty
  // prompt.
  p.tmux().wait_for(
      [&] {
        const std::string now = p.since_mark();
        return now.find("nobody listens", now.find(error_line)) != std::string::npos;
      },
      std::chrono::seconds(30), "the text back in the prompt");
  p.tmux().send_keys({"C-s"});
  p.tmux().wait_for([&] { return count_of(p.since_mark(), error_line) >= 2; },
                    std::chrono::seconds(30), "the second failure");
  const std::string after = p.since_mark();
  EXPECT_EQ(after.find("Command not recognised"), std::string::npos) << after;
  const std::size_t cause_at = after.find(error_line) + error_line.size();
  // The error line ends in a space, so a further space right after it would mean that no cause was
  // printed.
  EXPECT_NE(after.substr(cause_at, 1), " ") << after;
  p.tmux().send_keys({"C-r"});
  p.wait_new(RESET_LINE);
  // Empties the box of text left over from the failed feedback before the next command is
  // expected.
  p.tmux().send_keys({"C-u"});
  p.expect_command_mode();
}

// Balance 0 with auto-charge off: the gate of the goal pipeline and of the initialisation refuses.
TEST(CommandsE2E, GoalAndInitPromptsRefusalsAndResets) {
  VelkorSession p(160, 100);
  std::ofstream(p.project / "hello.txt") << "hello\n";
  const Json user =
      p.start_logged_in({{"VELKOR_DEV_ENV", "true"}}, 0.0, "balance:\n  auto_charge: false\n");
  const std::string prompt = "Please enter your goal (Up-Arrow for the last goal;";
  const std::string refusal = "Auto-charge is disabled. Use /add-funds to add credit.";

  p.expect_command_mode();
  p.enter("/goal");
  p.wait_new(prompt);
  // Ctrl+S on an empty prompt is answered as an empty goal. Ctrl+R on the same prompt, tried next,
  // gives the reset line.
  p.tmux().send_keys({"C-s"});
  p.wait_new("Goal input cancelled or empty.");
  EXPECT_EQ(p.style_of("Goal input cancelled or empty."), YELLOW);

  p.expect_command_mode();
  p.enter("/goal");
  p.wait_new(prompt);
  p.tmux().send_keys({"C-r"});
  p.wait_new(RESET_LINE);
  EXPECT_EQ(p.since_mark().find("No specific goal action"), std::string::npos);

  p.expect_command_mode();
  p.enter("/goal");
  p.wait_new(prompt);
  p.tmux().send_text("Say hello");
  p.tmux().send_keys({"C-s"});
  p.wait_new(refusal);
  // The refusal must stand alone: a low balance is an expected outcome and is not reported as an
  // error in processing.
  EXPECT_EQ(p.since_mark().find("An error occurred during goal processing"), std::string::npos);

  p.expect_command_mode();
  p.enter("/init");
  p.wait_new(refusal);
  EXPECT_EQ(p.since_mark().find("An error occurred during codebase initialization"),
            std::string::npos);

  // The billing read held: the work is under way until Ctrl+R.
  const std::string billing =
      p.backend.documents_path() + "/billing/" + user.at("uid").get<std::string>();
  // The rule matches this user's billing document by its path. It has to stay in force through one
  // /goal and two /init runs, each of which is left waiting on the read.
  p.backend.control(
      "POST", "script",
      Json{
          {"match", {{"route", "documents.get"}, {"path", billing}}}, {"stall", true}, {"times", 0}}
          .dump());
  // Counts reads of documents in general, so each use compares it with a count taken just before
  // the command.
  auto stalled_reads = [&] { return p.backend.requests("documents.get"); };
  p.expect_command_mode();
  std::size_t reads = stalled_reads();
  p.enter("/goal");
  p.wait_new(prompt);
  p.tmux().send_text("Say hello again");
  p.tmux().send_keys({"C-s"});
  // Ctrl+R must reach work that has begun. Sent before the read, it might cancel the prompt
  // instead and test the earlier case again.
  p.tmux().wait_for([&] { return stalled_reads() > reads; }, std::chrono::seconds(30),
                    "the stalled billing read");
  p.tmux().send_keys({"C-r"});
  p.wait_new(RESET_LINE);
  p.wait_log("cmd_goal was cancelled by user (Ctrl+R or programmatic abort).");
  // The mark is set by hand here and /goal is entered directly, so the box has to take a command
  // straight after the reset line.
  p.mark = RESET_LINE;
  p.enter("/goal");
  p.wait_new(prompt);
  p.tmux().send_keys({"C-r"});

  // The second round starts /init again after the first was cancelled. The log check below then
  // shows that the cancelled task was not still counted as active.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    p.expect_command_mode();
    reads = stalled_reads();
    p.enter("/init");
    p.tmux().wait_for([&] { return stalled_reads() > reads; }, std::chrono::seconds(30),
                      "the stalled billing read");
    p.tmux().send_keys({"C-r"});
    p.wait_new(RESET_LINE);
    EXPECT_EQ(p.since_mark().find("An error occurred during codebase initialization"),
              std::string::npos);
  }
  const std::string log = p.log();
  EXPECT_NE(log.find("cmd_init was cancelled by user (Ctrl+R or programmatic abort)."),
            std::string::npos);
  EXPECT_EQ(log.find("cmd_init called while a previous init task was active."), std::string::npos);

  // The last goal survives a restart: /goal and Up fill the box with it.
  p.tmux().send_keys({"C-q"});
  p.tmux().wait_dead(std::chrono::seconds(30));
  // The stalled billing read is lifted before the restart, so it cannot hold up the new session.
  p.backend.control("DELETE", "script", "{}");
  p.start();
  p.wait_logged_in(user);
  p.expect_command_mode();
  p.enter("/goal");
  p.wait_new(prompt);
  p.tmux().send_keys({"Up"});
  // Two goals were submitted, and the later one comes back, although its run was cancelled with
  // Ctrl+R.
  p.wait_new("Say hello again");
}

// Two chats in one session, each left in a different way: /end prints the chat's closing line,
// Ctrl+R the reset line. After both the box must take commands again.
TEST(CommandsE2E, ChatEndsByEndAndByReset) {
  VelkorSession p(160, 100);
  const Json user = p.start_logged_in();
  p.expect_command_mode();
  p.enter("/chat");
  p.tmux().wait_for(
      [&] { return p.since_mark().find("Starting chat session.") != std::string::npos; },
      std::chrono::seconds(30), "the chat's first line");
  p.enter("/end");
  p.wait_new("Chat session ended.");
  p.expect_command_mode();
  p.enter("/chat");
  p.wait_new("Starting chat session.");
  p.tmux().send_keys({"C-r"});
  p.wait_new(RESET_LINE);
  p.expect_command_mode();
}

}  // namespace
