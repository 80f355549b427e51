// The dispatch table row by row, through the input box: what a typed text and its key make the
// dispatcher hand to each command's function, and whether the function ran inside the key
// handler (at once) or as a task after it (background). Recorders stand in for the functions.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/runtime/runtime.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/app/command_input.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/app/recorder.hpp"
#include "velkor/core/enums.hpp"

namespace rt = velkor::platform::runtime;
namespace ci = velkor::command_input;
using velkor::testing::ShellFixture;
using Texts = std::vector<std::string>;

namespace {

using Call = velkor::testing::DispatchCall;
using Recorder = velkor::testing::DispatchRecorder;

// These three helpers build the expected argument, one for each form a CommandArg can take here.
// In the two optional forms nullopt and an empty value stay different, so first("") does not equal
// first(std::nullopt) and list(Texts{}) does not equal list(std::nullopt).
ci::CommandArg none() {
  return std::monostate{};
}
ci::CommandArg first(std::optional<std::string> p) {
  return p;
}
ci::CommandArg list(std::optional<Texts> items) {
  return items;
}

// Serves the failure message only; the comparison itself is made on the variants. An empty
// optional prints as nothing, an empty string as '' and an empty list as [], so near-equal
// arguments can be told apart in the output.
std::string describe(const ci::CommandArg& arg) {
  std::ostringstream out;
  if (std::holds_alternative<std::monostate>(arg)) {
    out << "(no argument)";
  } else if (const auto* p = std::get_if<std::optional<std::string>>(&arg)) {
    out << (*p ? "'" + **p + "'" : std::string("nothing"));
  } else if (const auto& items = std::get<std::optional<Texts>>(arg); !items) {
    out << "nothing";
  } else {
    out << "[";
    for (const auto& item : *items) out << "'" << item << "' ";
    out << "]";
  }
  return out.str();
}

// Throws instead of falling back to some row, so a command misspelt in a case fails the test with
// its name.
const ci::CommandRow& row_of(const std::string& command) {
  for (const auto& row : ci::dispatch_table())
    if (row.command == command) return row;
  throw std::runtime_error("no row for " + command);
}

// One typed text with its key, and the call expected from it. The argument counts only when
// command is set, because the loop skips that check for the other cases.
struct Case {
  std::string text;
  std::string key;
  std::string command;  // empty: no function runs
  ci::CommandArg arg = std::monostate{};
};

// All cases share one shell, so each pass clears the recorder and overwrites the box before it
// presses the key.
TEST(DispatchTable, ArgumentsAndKindOfEveryRow) {
  // The command is matched in any case while its argument keeps its own: "/HELP   Goal" gives
  // "Goal". Where lines are passed, blanks around the whole text go but those beside an inner line
  // break stay, so "  /login x \n  b  \n" becomes "/login x " and "  b".
  const std::vector<Case> cases = {
      {"/init", "enter", "/init", none()},
      {"/init now", "ctrl+s", "/init", none()},
      {"/quit", "enter", "/quit", none()},
      {"/exit", "ctrl+j", "/exit", none()},
      {"/help goal x", "enter", "/help", first("goal")},
      {"/help", "enter", "/help", first(std::nullopt)},
      {"  /HELP   Goal  ", "enter", "/help", first("Goal")},
      {"/help ''", "enter", "/help", first("")},
      {"/help 'a b' c", "ctrl+s", "/help", first("a b")},
      {"/login", "enter", "/login", list(std::nullopt)},
      {"/login\nsecond", "enter", "/login", list(std::nullopt)},  // Enter passes no lines
      {"/login\nsecond", "ctrl+s", "/login", list(Texts{"/login", "second"})},
      {"  /login x \n  b  \n", "ctrl+enter", "/login", list(Texts{"/login x ", "  b"})},
      {"/logout", "enter", "/logout", none()},
      {"/usage", "enter", "/usage", none()},
      {"/feedback", "ctrl+return", "/feedback", none()},
      {"/redeem CODE-1", "enter", "/redeem", first("CODE-1")},
      {"/redeem", "enter", "/redeem", first(std::nullopt)},
      {"/redeem 'ab c'", "enter", "/redeem", first("ab c")},
      {"/redeem 'abc", "enter", "/redeem", first("'abc")},  // unbalanced: split at blanks
      {"/payment-details", "enter", "/payment-details", none()},
      {"/add-funds 25", "enter", "/add-funds", first("25")},
      {"/add-funds", "ctrl+s", "/add-funds", first(std::nullopt)},
      {"/add-funds \"1 0", "enter", "/add-funds", first("\"1")},
      {"/chat", "enter", "/chat", none()},
      {"/goal", "enter", "/goal", none()},
      {"/goal fix it\nand more", "ctrl+s", "/goal", none()},
      {"/auto-charge on 25 10", "enter", "/auto-charge", list(Texts{"on", "25", "10"})},
      {"/auto-charge", "enter", "/auto-charge", list(Texts{})},
      {"/auto-charge   on    25  ", "enter", "/auto-charge", list(Texts{"on", "25"})},
      {"/dev-rate", "enter", "/dev-rate", list(Texts{})},
      {"/dev-rate 5\nmore", "ctrl+s", "/dev-rate", list(Texts{"5"})},  // lines are not passed
      {"/auto-commit ON", "enter", "/auto-commit", list(Texts{"ON"})},
      {"/linting set 'npm run lint'", "enter", "/linting", list(Texts{"set", "npm run lint"})},
      {"/linting set \"a b", "enter", "/linting", list(Texts{"set", "\"a", "b"})},
      {"/testing set pytest -x", "enter", "/testing", list(Texts{"set", "pytest", "-x"})},
      {"/testing back\\", "enter", "/testing", list(Texts{"back\\"})},  // trailing backslash
      {"/building status", "enter", "/building", list(Texts{"status"})},
      {"/building on\nignored", "ctrl+j", "/building", list(Texts{"on"})},
      {"/bui\"lding\" on", "enter", "/building", list(Texts{"on"})},  // quotes removed
      // Nothing runs for these.
      {"/nope x", "enter", ""},
      {"/nope x", "ctrl+s", ""},
      {"/", "ctrl+s", ""},
      {"hello /help", "ctrl+s", ""},
      {"'/help' x", "enter", ""},
      {"   ", "ctrl+s", ""},
  };
  ShellFixture f;
  f.screen->start();
  // Signs in by hand, so that rows with needs_login are let through. LoginGateRunsNothing leaves
  // these fields unset and sees the same rows refused.
  velkor::testing::set_id_token(*f.app, "id");
  velkor::testing::set_user_id(*f.app, "u1");
  Recorder recorder(f.app->input);
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' + " + c.key);
    recorder.calls.clear();
    f.app->input->set_text(c.text);
    f.screen->press(c.key);
    // A background command runs as a task after the key handler, so the calls are read only once
    // the screen has settled.
    f.screen->settle();
    if (c.command.empty()) {
      // The streamed text is evaluated only if the check fails, which means calls is not empty and
      // front() is valid.
      EXPECT_TRUE(recorder.calls.empty()) << recorder.calls.front().command;
      EXPECT_NE(f.app->input->text(), "");  // the box keeps the text
      continue;
    }
    // Fatal, because front() below needs a call to exist. Exactly one also rules out a command
    // that runs twice.
    ASSERT_EQ(recorder.calls.size(), 1u);
    const Call& call = recorder.calls.front();
    const ci::CommandRow& row = row_of(c.command);
    EXPECT_EQ(call.command, c.command);
    EXPECT_TRUE(call.arg == c.arg) << "got " << describe(call.arg) << ", want " << describe(c.arg);
    EXPECT_EQ(call.kind, row.kind);
    // At once: inside the key handler, the text still in the box; background: a task that
    // runs after the handler emptied the box.
    EXPECT_EQ(call.box_text, row.kind == ci::Kind::AT_ONCE ? c.text : "");
    EXPECT_EQ(f.app->input->text(), "");
    covered.insert(c.command);
  }
  // The set counts a command once however many cases it has, such as the four for /login. A row
  // added to the table without a case here therefore makes the sizes differ.
  EXPECT_EQ(covered.size(), ci::dispatch_table().size());
}

// Calls dispatch_command directly, with nobody signed in. It returns true for refused rows as
// well, so the result does not tell whether the function ran; the recorder and the screen do.
TEST(DispatchTable, LoginGateRunsNothing) {
  ShellFixture f;
  f.screen->start();
  Recorder recorder(f.app->input);
  for (const auto& row : ci::dispatch_table()) {
    std::string command(row.command);
    SCOPED_TRACE(command);
    recorder.calls.clear();
    EXPECT_TRUE(ci::dispatch_command(*f.app, command, std::nullopt, Texts{}));
    f.screen->settle();
    EXPECT_EQ(recorder.calls.size(), row.needs_login ? 0u : 1u);
    // The command's name is part of the search because the shell is shared: the refusal of an
    // earlier row may still be on the screen and must not count for this one.
    bool refused =
        f.screen_text().find("before you can run the " + command + " command") != std::string::npos;
    EXPECT_EQ(refused, row.needs_login);
  }
}

// A row states its kind twice, in the kind field and in the type of handler it holds, and the two
// must agree.
TEST(DispatchTable, HandlersAreOfTheirRowsKind) {
  for (const auto& row : ci::dispatch_table())
    EXPECT_EQ(std::holds_alternative<ci::BackgroundHandler>(row.handler),
              row.kind == ci::Kind::BACKGROUND)
        << row.command;
  // Empty handlers are enough, since each call is expected to throw and not to run anything. /nope
  // covers a name that has no row.
  EXPECT_THROW(ci::detail::replace_handler("/help", ci::BackgroundHandler()), rt::ValueError);
  EXPECT_THROW(ci::detail::replace_handler("/goal", ci::AtOnceHandler()), rt::ValueError);
  EXPECT_THROW(ci::detail::replace_handler("/nope", ci::AtOnceHandler()), rt::ValueError);
}

}  // namespace
