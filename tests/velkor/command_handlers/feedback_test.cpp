// /feedback against the backend emulator: the document's fields, the analytics events, the
// prompt's ways out and the box handed back on each.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/analytics_events.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/command_handlers/cmd_feedback.hpp"
#include "velkor/core/enums.hpp"

namespace rt = velkor::platform::runtime;
namespace text = velkor::platform::text;
namespace cmd_feedback = velkor::command_handlers::cmd_feedback;
using velkor::enums::InputMode;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ScopedApp;
using Json = nlohmann::ordered_json;

namespace {

// The fixture signs u1 in on the emulator, a test queues the typed texts in `app.inputs`, and
// `run` drives the command to its end. Three records are then read: the prints, the requests the
// emulator received, and the calls on the input box. The text "cancel" in the queue plays Ctrl+R
// at the prompt. A failed send asks again, so the failure tests queue a second input to let the
// command finish. The last test calls the payload and text helpers directly, with no emulator.
const FakeApp::Print PROMPT{"\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)",
                            "default"};
const FakeApp::Print THANKS{"\nThank you! Your feedback has been recorded.", "green"};
const std::string RECORD_ERROR = "\nThere was an error recording your feedback.: ";

// The red line of a failed send, naming its cause.
void expect_record_error(const FakeApp::Print& print, const std::string& cause) {
  EXPECT_EQ(print.style, "red");
  // `rfind` from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(print.text.rfind(RECORD_ERROR, 0), 0u) << print.text;
  // The search begins behind the fixed sentence, so the cause must stand in the tail. An empty
  // `cause` matches at once and leaves only the prefix checked.
  EXPECT_NE(print.text.find(cause, RECORD_ERROR.size()), std::string::npos) << print.text;
}

std::chrono::system_clock::time_point at(int ms) {
  using namespace std::chrono;
  // 2026-03-04 09:05:07 UTC plus `ms` milliseconds.
  return system_clock::time_point(seconds(1772615107)) + milliseconds(ms);
}

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator is shared between tests; the reset comes before u1 is added, so that `created`
    // and `events` see this test's requests alone.
    velkor::testing::reset_emulator();
    velkor::testing::export_emulator_env();
    const Json user = emulator().add_user({{"uid", "u1"}, {"email", "a@b.c"}});
    velkor::testing::set_user_id(app, "u1");
    velkor::testing::set_user_email(app, "a@b.c");
    velkor::testing::set_id_token(app, user.at("id_token").get<std::string>());
    velkor::testing::set_refresh_token(app, user.at("refresh_token").get<std::string>());
    // A fixed clock lets the stored timestamp be compared exactly. The hook belongs to the
    // command's module and not to this fixture, so TearDown has to put an empty function back.
    cmd_feedback::detail::set_clock([] { return at(42); });
  }
  void TearDown() override { cmd_feedback::detail::set_clock({}); }
  void run() {
    rt::run_until_complete(cmd_feedback::cmd_feedback(app));
    // The command may end before its events have gone out; the loop runs on for 0.3 s so that
    // `events` finds them.
    rt::run_until_complete(rt::sleep(0.3));  // the analytics events
  }
  static std::vector<std::string> events() { return velkor::testing::analytics_events(); }
  // Collects the bodies of the create requests as they were sent, including one the emulator
  // answered with an error. It therefore shows what left the program, not what was stored.
  static Json created() {
    Json out = Json::array();
    for (const auto& r : emulator_requests("documents.create"))
      out.push_back(text::loads(r.at("body").get<std::string>()));
    return out;
  }
  std::vector<std::string> box_calls() const {
    std::vector<std::string> out;
    for (const auto& c : app.box_calls) out.push_back(c.call);
    return out;
  }
  // `after_entries` is the number of entries printed when the box call was made. Equality with the
  // final count means that nothing was printed after the box was enabled again.
  void expect_handed_back() {
    EXPECT_EQ(app.input_mode, InputMode::COMMAND);
    ASSERT_FALSE(app.box_calls.empty());
    EXPECT_EQ(app.box_calls.back().call, "enable_input()");
    EXPECT_EQ(app.box_calls.back().after_entries, app.entries.size());
  }

  FakeApp app;
  // Declared after `app`, so it is destroyed before the app it refers to.
  ScopedApp scoped{app};
};

TEST_F(Feedback, StoresTheDocument) {
  // The spaces at both ends must go, while the empty line in the middle belongs to the feedback
  // and must stay.
  app.inputs = {"  first line\n\nsecond  "};
  run();
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{PROMPT, THANKS}));
  EXPECT_EQ(box_calls(),
            (std::vector<std::string>{"disable_input(Submitting feedback)", "enable_input()"}));
  const Json docs = created();
  ASSERT_EQ(docs.size(), 1u);
  const Json expected = {{"fields",
                          {{"email", {{"stringValue", "a@b.c"}}},
                           {"user_id", {{"stringValue", "u1"}}},
                           {"created_at", {{"timestampValue", "2026-03-04T09:05:07.042Z"}}},
                           {"feedback", {{"stringValue", "first line\n\nsecond"}}},
                           {"read", {{"booleanValue", false}}},
                           {"follow_up", {{"booleanValue", false}}}}}};
  EXPECT_EQ(text::dumps(docs[0]), text::dumps(expected));  // the key order too
  const auto target = emulator_requests("documents.create")[0].at("target").get<std::string>();
  // The recorded target is a path without scheme and host, so the base URL is compared from "/v1/"
  // on.
  EXPECT_EQ(target, velkor::firebase::get_firestore_base_url().substr(
                        velkor::firebase::get_firestore_base_url().find("/v1/")) +
                        "/feedback");
  // An event reads as its name, then "@" and the user id.
  EXPECT_EQ(events(), std::vector<std::string>{"vc_feedback_success@u1"});
  expect_handed_back();
  // Nothing was put back into the prompt, as the first send succeeded.
  EXPECT_TRUE(app.input_texts.empty());
}

TEST_F(Feedback, WaysOutWithoutADocument) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<FakeApp::Print> prints;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"blank", " \n\n  ", {PROMPT, {"\nFeedback submission cancelled or empty.", "yellow"}}, ""},
      {"Ctrl+R at the prompt",
       "cancel",
       {PROMPT},
       "[DEBUG] cmd_feedback was cancelled by user (Ctrl+R or programmatic abort).\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    velkor::testing::reset_emulator();
    // Both rows share the fixture's app, and the expected lists are complete ones, so leftovers of
    // the first row would fail the second.
    app.prints.clear();
    app.box_calls.clear();
    app.inputs = {row.input};
    LogCapture log;
    run();
    EXPECT_EQ(app.prints, row.prints);
    // Compared whole: the blank row must log nothing at all.
    EXPECT_EQ(log.text(), row.log);
    EXPECT_TRUE(created().empty());
    EXPECT_TRUE(events().empty());
    // There is no `disable_input` here, because the box is taken away only once there is a text to
    // send.
    EXPECT_EQ(box_calls(), std::vector<std::string>{"enable_input()"});
    expect_handed_back();
    EXPECT_TRUE(app.input_texts.empty());
  }
}

TEST_F(Feedback, NotLoggedInAsksNothing) {
  velkor::testing::set_id_token(app, std::nullopt);
  // CHAT differs from the COMMAND mode that a handed-back box would have, so the last check can
  // tell that the mode was left alone.
  app.set_input_mode_for_test(InputMode::CHAT);
  app.inputs = {"never read"};
  run();
  EXPECT_EQ(
      app.prints,
      (std::vector<FakeApp::Print>{{"\nYou need to be logged in to provide feedback.", "red"}}));
  // The queued text is still there, which shows that no prompt was opened.
  EXPECT_EQ(app.inputs.size(), 1u);
  EXPECT_TRUE(app.box_calls.empty());
  EXPECT_EQ(app.input_mode, InputMode::CHAT);
}

// A failed send names its cause and leaves the text in the feedback prompt: the next Ctrl+S
// sends it again.
TEST_F(Feedback, ABackendErrorKeepsTheTextInThePrompt) {
  // The rule answers one request only: the second send to the same path gets through, which is why
  // two requests but a single failure are expected.
  emulator().add_rule({{"match",
                        {{"route", "documents.create"},
                         {"path", velkor::firebase::get_firestore_base_url().substr(
                                      velkor::firebase::get_firestore_base_url().find("/v1/")) +
                                      "/feedback"}}},
                       {"reply", {{"status", 500}}}});
  app.inputs = {"hello", "hello"};
  run();
  ASSERT_EQ(app.prints.size(), 4u);
  EXPECT_EQ(app.prints[0], PROMPT);
  expect_record_error(app.prints[1], "500");
  EXPECT_EQ(app.prints[2], PROMPT);
  EXPECT_EQ(app.prints[3], THANKS);
  EXPECT_EQ(app.wait_modes,
            (std::vector<InputMode>{InputMode::WAITING_FOR_TEXT, InputMode::WAITING_FOR_TEXT}));
  EXPECT_EQ(app.input_texts, std::vector<std::string>{"hello"});  // the text is not lost
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("vc_feedback_fail:", 0), 0u);
  // The failure event carries no user part, unlike the success event after it.
  EXPECT_EQ(got[0].find('@'), std::string::npos);
  EXPECT_EQ(got[1], "vc_feedback_success@u1");
  EXPECT_EQ(emulator_requests("documents.create").size(), 2u);
  expect_handed_back();
}

// With the backend out of reach the typed text, whole, goes back into the prompt under the red
// line; Ctrl+R there leaves it.
TEST_F(Feedback, AnUnreachableBackendHandsTheTextBack) {
  emulator().add_rule({{"match", {{"route", "documents.create"}}}, {"drop", true}});
  app.inputs = {"  first line\n\nsecond  ", "cancel"};
  run();
  ASSERT_EQ(app.prints.size(), 3u);
  // The wording of a dropped connection is not fixed here: the empty cause checks the prefix, and
  // the next line asks only that some text follows it.
  expect_record_error(app.prints[1], "");
  EXPECT_GT(app.prints[1].text.size(), RECORD_ERROR.size());
  EXPECT_EQ(app.prints[2], PROMPT);
  // What goes back into the prompt is the stripped text, not the raw input with its outer spaces.
  EXPECT_EQ(app.input_texts, std::vector<std::string>{"first line\n\nsecond"});
  EXPECT_EQ(app.wait_modes.back(), InputMode::WAITING_FOR_TEXT);
  expect_handed_back();
}

TEST_F(Feedback, NoTokenAfterAFailedRefreshSendsNothing) {
  velkor::testing::set_id_token(app,
                                emulator().new_id_token("u1", 5).at("id_token").get<std::string>());
  // With a refresh token the emulator cannot honour, no new ID token is obtained, and the command
  // must stop before it sends anything.
  velkor::testing::set_refresh_token(app, "not-a-refresh-token");
  app.inputs = {"hello", "cancel"};
  run();
  // Guards the index below: `size() - 2` is unsigned and would wrap around on a shorter list.
  ASSERT_GE(app.prints.size(), 2u);
  // The error is second to last, since the prompt is shown once more before "cancel" ends the
  // command.
  expect_record_error(app.prints[app.prints.size() - 2], "Not signed in: no ID token");
  EXPECT_EQ(app.prints.back(), PROMPT);
  // The failed refresh also clears the old ID token from the app.
  EXPECT_FALSE(app.firebase_id_token.has_value());
  EXPECT_TRUE(created().empty());
  EXPECT_EQ(events(), std::vector<std::string>{"vc_feedback_fail:Not signed in: no ID token"});
  expect_handed_back();
  EXPECT_EQ(app.input_texts, std::vector<std::string>{"hello"});
}

TEST(FeedbackPayload, FieldsTimestampsAndTheCut) {
  FakeApp app;
  velkor::testing::set_user_id(app, "u1");
  const Json p = cmd_feedback::detail::feedback_payload(app, "x", at(42));
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "user_id", "created_at", "feedback", "read",
                                            "follow_up"}));
  // No e-mail was set on this app. The field stays in the document with an explicit null instead
  // of being left out.
  EXPECT_EQ(p["email"], Json({{"nullValue", nullptr}}));
  EXPECT_EQ(p["created_at"]["timestampValue"], "2026-03-04T09:05:07.042Z");
  // Milliseconds are padded to three digits and kept even when zero: 42 gives .042 and 0 gives
  // .000.
  EXPECT_EQ(cmd_feedback::detail::feedback_payload(app, "x", at(0))["created_at"]["timestampValue"],
            "2026-03-04T09:05:07.000Z");

  using cmd_feedback::detail::feedback_text;
  const std::string euro = "\u20ac";  // three bytes
  std::string long_text;
  // The limit counts code points, not bytes: 10005 signs are 30015 bytes, and the cut keeps 10000
  // of them, so 30000 bytes. The outer spaces are stripped first, or they would use up two places.
  for (int i = 0; i < 10005; ++i) long_text += euro;
  const std::string cut = feedback_text("  " + long_text + "  ");
  EXPECT_EQ(text::length(cut), 10000u);
  EXPECT_EQ(cut.size(), 30000u);
  // The cut is not stripped again: spaces at its end stay.
  const std::string spaced = std::string(9998, 'a') + "    tail";
  // 9998 letters leave room for two of the four spaces, and "tail" is lost.
  EXPECT_EQ(feedback_text(spaced), std::string(9998, 'a') + "  ");
  EXPECT_EQ(feedback_text(" a\n\nb \n"), "a\n\nb");
  const std::string paste(1 << 20, 'p');
  EXPECT_EQ(feedback_text(paste).size(), 10000u);
}

}  // namespace
