// The model call with fallback against the emulator: the real families, tools and checkpoints in
// a temporary project, with every model answer scripted as lane steps.
#include "velkor/ai/ask_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/schema/schema.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/model_catalogue.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace {

namespace am = velkor::ai::ask_model;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
namespace fs = std::filesystem;
namespace ck = velkor::checkpoints;
using Json = mc::Json;
using velkor::enums::LlmModel;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;

using Models = std::vector<LlmModel>;

// Runs the model call with fallback end to end and checks what it returns, sends, logs, prints,
// bills and leaves on disk. A test writes files, may take a checkpoint, and queues lanes of
// scripted answers; the call then works through its models, and the emulator's request records and
// the fake app's state are compared with the script. This bill is put on each lane built by
// lane(), so expected counters are multiples of it: four answered requests make 400, 40 and 2.0,
// while a failure step adds nothing.
const Json B = {{"input_tokens", 100}, {"output_tokens", 10}, {"cost", 0.5}};
// Compared for equality with the text of a printed line, so it must match in full;
// fallback_prints() counts it.
const std::string FALLBACK = "LLM call failed, falling back to an alternative model.";
// Carries its level prefix because it is looked for at the start of captured log lines.
const std::string ALL_FAILED =
    "[ERROR] All configured LLM models failed. Re-raising the last exception.";

// One call as a lane step lists it. The arguments are a JSON object here, not the encoded text a
// real answer would carry.
Json tool_call(const std::string& name, Json arguments) {
  return Json{{"name", name}, {"arguments", std::move(arguments)}};
}
// Lists are vectors here: a braced single Json would be copied, not listed.
Json tools_step(std::vector<Json> calls) {
  // One model answer that asks for these tools together, so several calls in one step cost one
  // request and one bill.
  return Json{{"tool_calls", Json(std::move(calls))}};
}
// The proxy answers this step with status 500. That ends the current model's attempt, even after
// earlier rounds of the same attempt were answered.
Json failure_step() {
  return Json{{"error", "upstream error"}, {"status", 500}};
}
// A lane of one proxy, billed B unless a step says otherwise.
Json lane(const std::string& proxy, std::vector<Json> steps, Json match = Json::object()) {
  // The bill sits on the lane, and a step's own "billing" key takes its place, as the null and
  // empty bills in the usage cases do.
  Json l = {{"proxy", proxy}, {"billing", B}, {"steps", Json(std::move(steps))}};
  // The match key is left out when no condition was given, so such a lane is not tied to a kind of
  // call or to a prompt.
  if (!match.empty()) l["match"] = std::move(match);
  return l;
}
// Valid for the GoalDeltas schema. It serves both as a structured answer and as final_response
// arguments, and the call must return it unchanged in either case.
Json deltas_reply() {
  return Json{
      {"deltas", Json::array({{{"filepath", "b.txt"}, {"deleted", false}, {"explanation", "x"}}})}};
}
// The valid base for FileSummaryModel; the usage cases add a key to one copy and remove a required
// key from another.
Json summary_reply() {
  return Json{{"summary", "s"},
              {"short_summary", "ss"},
              {"dependencies", Json::array()},
              {"functions", Json::array()}};
}

// Splits at newlines with getline, so a final newline does not produce an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test a fresh project, fake app, log capture and signed-in emulator user. The helpers
// fall into three groups: run() and failure_of() make the call, the file and log readers look at
// its local effects, and sent() and requests_of() look at what reached the emulator. The emulator
// is shared by the suite, so it is reset on both sides of each test.
class AskModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velkor::testing::use_emulator(); }

  // The reset comes before the sign-in, because the sign-in registers its user in the emulator.
  void SetUp() override {
    velkor::testing::reset_emulator();
    // Far enough from expiry that the token check sends no refresh; tests that want a refresh sign
    // in again with 60.
    sign_in(3600);
    goal = std::make_shared<velkor::env::GoalRecord>();
    // The fallback message is printed for a goal like this one; the test that takes the goal away
    // expects no prints.
    goal->verbose = true;
    app.set_issue(goal);
  }
  void TearDown() override {
    // The captured log is written out only for a failed test, where it shows which attempt went
    // wrong.
    if (HasFailure()) std::cerr << "log:\n" << log.text();
    velkor::testing::reset_emulator();  // releases a stalled connection
  }
  // Registers a user in the emulator and copies its two tokens and its uid to the app. A test that
  // resets the emulator must call this again, since the app would otherwise hold tokens of a user
  // from before the reset.
  void sign_in(double expires_in) {
    user = emulator().add_user({{"email", "ask@b.test"}, {"id_token_expires_in", expires_in}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
    velkor::testing::set_refresh_token(app, user["refresh_token"].get<std::string>());
    velkor::testing::set_user_id(app, user["uid"].get<std::string>());
  }

  // Drives the coroutine to its end on the calling thread. The parameters go in by pointer, so the
  // call can change the caller's object: it clears use_generic and extends messages. Pass nullptr
  // for a call without parameters.
  static std::vector<Json> run(Models models, std::string prompt, mc::ModelParams* params) {
    return rt::run_until_complete(am::ask_model(std::move(models), std::move(prompt), params));
  }
  // The exception the call raised, rethrown for the caller's own catch.
  static std::exception_ptr failure_of(Models models, std::string prompt, mc::ModelParams* params) {
    // The catch takes any exception, also one not derived from std::exception, so that what()
    // below can tell the kinds apart.
    try {
      (void)run(std::move(models), std::move(prompt), params);
    } catch (...) {
      return std::current_exception();
    }
    // Null means the call returned normally, which lets a test use EXPECT_TRUE on the result.
    return nullptr;
  }
  // Turns the result of failure_of() into text. The two bracketed strings stand for a call that
  // returned and for an exception of another kind, so a comparison with an expected message fails
  // readably.
  static std::string what(const std::exception_ptr& e) {
    if (!e) return "<returned>";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "<not an ordinary error>";
    }
  }

  fs::path root() const { return project.root(); }
  // Writes straight to disk, not through the save_file tool, so it sets the starting state without
  // being part of an attempt.
  void write(const std::string& rel, const std::string& text) const {
    TempProject::write(root() / rel, text);
  }
  std::string read(const std::string& rel) const { return TempProject::read(root() / rel); }
  bool exists(const std::string& rel) const { return fs::exists(root() / rel); }
  // The attempt layers left under the checkpoints directory.
  std::vector<std::string> layers() const {
    // An attempt layer is named after its checkpoint, as "<id>.attempt-<n>". The checkpoint itself
    // lives in the same directory and is not listed.
    std::vector<std::string> out;
    const fs::path dir = root() / ".velkor" / "checkpoints";
    // Without a checkpoint the directory may not exist, and the iterator below would throw on a
    // missing path.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".attempt-") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // The log lines that start with one of the prefixes, in order.
  std::vector<std::string> logged(const std::vector<std::string>& prefixes) const {
    // A line keeps its place in the log whichever prefix it matched, so the result can be used to
    // check the order of events.
    std::vector<std::string> out;
    // The text before log_mark is cut off first, which is how clear_log() hides earlier cases
    // without emptying the capture.
    for (const auto& line : lines_of(log.text().substr(log_mark))) {
      for (const auto& p : prefixes) {
        if (line.starts_with(p)) {
          out.push_back(line);
          // Stops at the first match, so a line that fits two prefixes is listed once.
          break;
        }
      }
    }
    return out;
  }
  std::size_t count_logged(const std::string& prefix) const { return logged({prefix}).size(); }
  // Later reads of the log start here.
  void clear_log() { log_mark = log.text().size(); }
  std::size_t fallback_prints() const {
    std::size_t n = 0;
    // The comparison adds 1 or 0, so this counts whole-text matches.
    for (const auto& p : app.prints) n += p.text == FALLBACK;
    return n;
  }
  // The payload of request number i to this proxy, counted from 0 since the last reset or clear.
  // The checked at() throws if fewer requests arrived, which fails the test instead of reading
  // past the end.
  static Json sent(const std::string& proxy, std::size_t i) {
    return emulator_requests("functions." + proxy).at(i).at("payload");
  }
  // Passing "*" counts requests to any of the functions routes, while token.refresh stays outside
  // the pattern.
  static std::size_t requests_of(const std::string& proxy) {
    return emulator_requests("functions." + proxy).size();
  }
  // The cost is compared exactly. That works because the tests use multiples of 0.5, which binary
  // floating point holds without rounding; a bill of 0.1 would need a tolerance.
  void expect_counters(std::int64_t in, std::int64_t out, double cost) const {
    EXPECT_EQ(app.input_tokens, in);
    EXPECT_EQ(app.output_tokens, out);
    EXPECT_EQ(app.session_cost, cost);
  }
  // Every proxy request had the shape the families send.
  static void expect_shapes_checked() {
    for (const auto& r : emulator_requests("functions.*")) {
      // A record whose model entry is null has no shape result to read.
      if (r.at("model").is_null()) continue;
      EXPECT_TRUE(r["model"]["shape_errors"].empty()) << r["model"].dump();
    }
  }

  // Members are destroyed in reverse order, so the project directory outlives the app, the log
  // capture and the goal declared after it.
  TempProject project;
  FakeApp app;
  // Built from a reference to app and so declared after it; swapping the two would hand over an
  // object that is not yet constructed.
  ScopedApp scoped{app};
  LogCapture log{rt::logging::Level::INFO};
  // An offset into the captured text. It starts at 0, so a test that does not call clear_log()
  // sees its whole log.
  std::size_t log_mark = 0;
  // The emulator's record of the signed-in user; its uid is needed later to revoke the user.
  Json user;
  // Shared with the app, which gets the same record through set_issue().
  std::shared_ptr<velkor::env::GoalRecord> goal;
};

// ---- fallback and restores ----

TEST_F(AskModel, FallbackUndoesOnlyTheFailedAttemptsEdits) {
  write("a.txt", "A0\n");
  write("b.txt", "B0\n");
  write("c.txt", "C0\n");
  // Taken after the three files are written. The edits of the failed attempt are judged against
  // this state.
  const std::string id = ck::create_new_checkpoint(app);
  // The first model edits in two answered rounds and fails in the third, so the restore has to
  // cover a changed file, a new file, a removed file and an edit from a later round.
  emulator().add_model_lane(lane(
      "generic_proxy",
      {tools_step({tool_call("save_file", {{"filepath", "a.txt"}, {"contents", "A1\n"}}),
                   tool_call("save_file", {{"filepath", "new.txt"}, {"contents", "N1\n"}}),
                   tool_call("remove_file", {{"filepath", "c.txt"}})}),
       tools_step({tool_call("patch_file",
                             {{"filepath", "b.txt"}, {"old_string", "B0"}, {"new_string", "B1"}})}),
       failure_step()}));
  // The second model patches the same B0 text. If B1 were still on disk the old string would not
  // be found.
  emulator().add_model_lane(lane(
      "openai_proxy",
      {tools_step({tool_call("patch_file",
                             {{"filepath", "b.txt"}, {"old_string", "B0"}, {"new_string", "B2"}})}),
       {{"structured", deltas_reply()}}}));
  mc::ModelParams params;
  params.tools = std::vector<std::string>{"view_file", "save_file", "patch_file", "remove_file"};
  params.response_format = &velkor::reply_schemas::GoalDeltas;
  const auto replies = run({LlmModel::OR_GPT_5_MINI, LlmModel::GPT_5_MINI}, "Change it", &params);

  ASSERT_EQ(replies.size(), 1u);
  // The reply is the structured answer itself, not wrapped or given as text.
  EXPECT_EQ(replies[0], deltas_reply());
  EXPECT_EQ(read("a.txt"), "A0\n");
  EXPECT_EQ(read("c.txt"), "C0\n");
  EXPECT_FALSE(exists("new.txt"));  // the failed attempt's new file goes with it
  EXPECT_EQ(read("b.txt"), "B2\n");
  // Model 2's patch found B0 again: the restore ran before it.
  EXPECT_NE(
      sent("openai_proxy", 1).dump().find("Successfully performed 1 replacements in 'b.txt'."),
      std::string::npos);
  EXPECT_TRUE(layers().empty());
  // Two tool rounds plus the request that failed.
  EXPECT_EQ(requests_of("generic_proxy"), 3u);
  EXPECT_EQ(requests_of("openai_proxy"), 2u);
  // Two answered requests from each model make four bills: 4 x 100, 4 x 10 and 4 x 0.5. The edits
  // of the first model are undone, but its tokens stay counted.
  expect_counters(400, 40, 2.0);
  EXPECT_EQ(count_logged("[WARNING] LLM call with openai/gpt-5-mini failed: "), 1u);
  // Together with the line above, this shows that the first model's failure is the only one
  // logged.
  EXPECT_EQ(count_logged("[WARNING] LLM call with"), 1u);
  EXPECT_EQ(count_logged(ALL_FAILED), 0u);
  // One revert, for the failed attempt; the accepted attempt drops its layer without one.
  EXPECT_EQ(count_logged("[INFO] Reverting to checkpoint for checkpoint_id '" + id + "'"), 1u);
  EXPECT_EQ(fallback_prints(), 1u);
  expect_shapes_checked();
}

// Every attempt starts from the history the caller gave, so the prompt is in it once whatever
// number of models the call took; after a failure of all, the last attempt's additions stay.
TEST_F(AskModel, EachAttemptStartsFromTheCallersHistory) {
  // The file is there so that the first attempt has a tool round that would lengthen the history.
  write("a.txt", "A\n");
  // One lane feeds both calls in order. Steps 1 and 2 are the first model's tool round and
  // failure, step 3 is the second model's answer, and the last two steps fail both models of the
  // second call.
  emulator().add_model_lane(
      lane("generic_proxy", {tools_step({tool_call("view_file", {{"filepath", "a.txt"}})}),
                             failure_step(),
                             {{"text", "Answer."}},
                             failure_step(),
                             failure_step()}));
  const Json seed = Json::array({{{"role", "user"}, {"content", "seed"}}});
  mc::ModelParams params;
  // A copy, so that seed stays unchanged for the expected value and for the second call.
  params.messages = std::make_shared<Json>(seed);
  params.tools = std::vector<std::string>{"view_file"};
  params.use_generic = true;
  const Models two = {LlmModel::CLAUDE_3_5_HAIKU, LlmModel::OR_GPT_5_MINI};
  const auto replies = run(two, "Go", &params);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "Answer.");
  // The caller's history followed by the prompt; the answer is not part of it.
  const Json once = Json::array({seed[0], {{"role", "user"}, {"content", "Go"}}});
  // The tool call and its result from the failed attempt are gone from the caller's object as
  // well.
  EXPECT_EQ(*params.messages, once);
  ASSERT_EQ(requests_of("generic_proxy"), 3u);
  // Index 2 is the second model's request. Its messages equal the clean history, so neither the
  // first model's tool round nor a second copy of the prompt was sent.
  EXPECT_EQ(sent("generic_proxy", 2).at("call_params").at("messages"), once);
  // The tool call named its action on the busy line; the end of the call cleared it.
  ASSERT_FALSE(app.activities.empty());
  EXPECT_EQ(app.activities.front(), std::optional<std::string>("reading a.txt"));
  // An empty optional is what clears the busy line.
  EXPECT_EQ(app.activities.back(), std::nullopt);

  // Starts over from the seed, since the first call has already added the prompt to the old
  // object.
  params.messages = std::make_shared<Json>(seed);
  // The first call removed use_generic from params, yet both models belong to families that use
  // the generic proxy anyway, so the lane's last two steps serve this call.
  EXPECT_TRUE(failure_of(two, "Go", &params));
  // The last attempt failed on its first request, so the prompt was all it had added.
  EXPECT_EQ(*params.messages, once);
}

// Each model gets one answered round of edits and then fails, which makes both attempts open a
// layer and restore from it. The files differ between the models, so the log shows which layer
// each restore used.
TEST_F(AskModel, TwoFailingModelsUndoTheirOwnEditsAndRaiseTheLastFailure) {
  write("a.txt", "A0\n");
  write("b.txt", "B0\n");
  const std::string id = ck::create_new_checkpoint(app);
  emulator().add_model_lane(
      lane("generic_proxy",
           {tools_step({tool_call("save_file", {{"filepath", "a.txt"}, {"contents", "A1\n"}}),
                        tool_call("save_file", {{"filepath", "n1.txt"}, {"contents", "N\n"}})}),
            failure_step()}));
  emulator().add_model_lane(lane(
      "openai_proxy",
      {tools_step({tool_call("patch_file",
                             {{"filepath", "b.txt"}, {"old_string", "B0"}, {"new_string", "B2"}}),
                   tool_call("save_file", {{"filepath", "n2.txt"}, {"contents", "N\n"}})}),
       failure_step()}));
  mc::ModelParams params;
  params.tools = std::vector<std::string>{"save_file", "patch_file"};
  const auto error = failure_of({LlmModel::CLAUDE_3_5_HAIKU, LlmModel::GPT_5_MINI}, "Go", &params);

  // The caller gets the second model's error itself.
  ASSERT_TRUE(error);
  try {
    // Rethrown to check the type too: an exception other than RuntimeError leaves this try block
    // and fails the test.
    std::rethrow_exception(error);
  } catch (const rt::RuntimeError& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the message is shown if it fails.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to call OpenAI proxy: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(read("a.txt"), "A0\n");
  EXPECT_EQ(read("b.txt"), "B0\n");
  EXPECT_FALSE(exists("n1.txt"));
  EXPECT_FALSE(exists("n2.txt"));
  EXPECT_TRUE(layers().empty());
  // The order: each attempt opens, logs, fails and restores its own layer; the last restore
  // belongs to no attempt.
  const auto seen = logged({"[INFO] Opened attempt", "[INFO] Attempting", "[WARNING] LLM call with",
                            "[INFO] Reverting", "[INFO] Restored", "[INFO] Successfully reverted",
                            "[INFO] No attempt in progress", "[ERROR] All configured"});
  // Six lines for each of the two attempts (opened, attempting, failed, reverting, restored,
  // reverted) and two closing lines: 2 x 6 + 2 = 14. The assert must stop here on a mismatch,
  // because the checks below index into the list.
  ASSERT_EQ(seen.size(), 14u) << log.text();
  const fs::path ck_dir = root() / ".velkor" / "checkpoints";
  // Reads the attempt's own part of the name from the log, since the test cannot know it
  // beforehand: the text between the prefix and the next space. It then checks the whole line and
  // returns the layer path that the matching revert line must name.
  const auto opened = [&](std::size_t i) {
    const std::string prefix = "[INFO] Opened attempt ";
    const std::string n =
        seen[i].substr(prefix.size(), seen[i].find(' ', prefix.size()) - prefix.size());
    EXPECT_EQ(seen[i], prefix + n + " for checkpoint_id '" + id + "'.");
    return (ck_dir / (id + ".attempt-" + n)).string();
  };
  const std::string layer1 = opened(0);
  EXPECT_EQ(seen[1],
            "[INFO] Attempting LLM call with model: claude-3-5-haiku-20241022 (ANTHROPIC)");
  EXPECT_TRUE(seen[2].starts_with(
      "[WARNING] LLM call with claude-3-5-haiku-20241022 failed: Failed to call generic proxy: "))
      << seen[2];
  EXPECT_EQ(seen[3],
            "[INFO] Reverting to checkpoint for checkpoint_id '" + id + "' from '" + layer1 + "'");
  // A restored line is expected for a.txt alone: n1.txt had no earlier content to bring back and
  // was removed.
  EXPECT_EQ(seen[4], "[INFO] Restored 'a.txt' from checkpoint.");
  EXPECT_EQ(seen[5],
            "[INFO] Successfully reverted codebase to checkpoint for checkpoint_id '" + id + "'.");
  const std::string layer2 = opened(6);
  // The second attempt must not reuse the first one's layer name, although that layer was already
  // dropped.
  EXPECT_NE(layer1, layer2);
  EXPECT_EQ(seen[7], "[INFO] Attempting LLM call with model: gpt-5-mini (OPENAI)");
  EXPECT_TRUE(seen[8].starts_with(
      "[WARNING] LLM call with gpt-5-mini failed: Failed to call OpenAI proxy: "))
      << seen[8];
  EXPECT_EQ(seen[9],
            "[INFO] Reverting to checkpoint for checkpoint_id '" + id + "' from '" + layer2 + "'");
  EXPECT_EQ(seen[10], "[INFO] Restored 'b.txt' from checkpoint.");
  // The closing line names the checkpoint and not the layer, so it is the same for both attempts.
  EXPECT_EQ(seen[11], seen[5]);
  EXPECT_EQ(seen[12], ALL_FAILED);
  // After the last model failed, one more restore is asked for. Both layers are gone by then, so
  // it finds nothing to undo and changes no file.
  EXPECT_EQ(seen[13], "[INFO] No attempt in progress for checkpoint_id '" + id +
                          "'. No reversion performed.");
  // The message is printed after the last model too, although no further model follows.
  EXPECT_EQ(fallback_prints(), 2u);
  // One answered round for each model; the two failed requests cost nothing.
  expect_counters(200, 20, 1.0);
}

// Guards against a restore that reaches back past an accepted call: the edit of the first call
// must outlive the failure of both models in the second.
TEST_F(AskModel, AcceptedWorkSurvivesLaterFailures) {
  write("a.txt", "A0\n");
  const std::string id = ck::create_new_checkpoint(app);
  // Tied to calls with tools, so the later call without tools cannot take a step from it.
  emulator().add_model_lane(
      lane("generic_proxy",
           {tools_step({tool_call("save_file", {{"filepath", "a.txt"}, {"contents", "A1\n"}})}),
            {{"text", "done"}}},
           {{"kind", "tools"}}));
  mc::ModelParams editing;
  editing.tools = std::vector<std::string>{"save_file"};
  EXPECT_EQ(run({LlmModel::CLAUDE_3_5_HAIKU}, "Edit", &editing), std::vector<Json>{"done"});
  EXPECT_EQ(read("a.txt"), "A1\n");

  // A call without tools whose models both fail restores nothing: it opened no attempt.
  emulator().add_model_lane(lane("generic_proxy", {failure_step(), failure_step()}));
  const auto error = failure_of({LlmModel::GROK_3_MINI, LlmModel::CLAUDE_3_5_HAIKU}, "Q", nullptr);
  EXPECT_EQ(what(error).rfind("Failed to call generic proxy: ", 0), 0u) << what(error);
  EXPECT_EQ(read("a.txt"), "A1\n");
  // One after each of the two failures and one after the whole call has failed, each finding no
  // open attempt.
  EXPECT_EQ(count_logged("[INFO] No attempt in progress for checkpoint_id '" + id +
                         "'. No reversion performed."),
            3u);
  EXPECT_EQ(count_logged("[INFO] Reverting to checkpoint"), 0u);
  EXPECT_TRUE(layers().empty());
}

// With no goal there is no checkpoint id to look up, so restores end in a warning and must not
// hide the model's own error.
TEST_F(AskModel, WithoutAGoalEveryRestoreOnlyWarns) {
  app.set_issue(nullptr);
  write("a.txt", "A0\n");
  emulator().add_model_lane(lane("generic_proxy", {failure_step(), failure_step()}));
  const auto error = failure_of({LlmModel::GROK_3_MINI, LlmModel::CLAUDE_3_5_HAIKU}, "Q", nullptr);
  EXPECT_EQ(what(error).rfind("Failed to call generic proxy: ", 0), 0u) << what(error);
  // Counted as in the test above: two failed models and the final restore.
  EXPECT_EQ(count_logged(
                "[WARNING] Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue."),
            3u);
  EXPECT_EQ(read("a.txt"), "A0\n");
  // Neither the call nor its restores may create the checkpoint directory.
  EXPECT_FALSE(exists(".velkor"));
  EXPECT_TRUE(app.prints.empty());  // no goal asked for progress lines
}

// ---- cancellation ----

TEST_F(AskModel, CancellationPassesStraightThrough) {
  write("a.txt", "A0\n");
  ck::create_new_checkpoint(app);
  emulator().add_model_lane(
      lane("generic_proxy",
           {tools_step({tool_call("save_file", {{"filepath", "a.txt"}, {"contents", "A1\n"}})}),
            {{"text", "never"}}},
           {{"kind", "tools"}}));
  // Would answer at once if the cancelled call wrongly fell back to the second model; the request
  // count below would then be 2.
  emulator().add_model_lane(lane("openai_proxy", {{{"text", "later"}}}));
  // Round 1 passes the first rule to its lane; round 2 stalls.
  emulator().add_rule(
      {{"match", {{"route", "functions.generic_proxy"}}}, {"times", 1}, {"delay_ms", 0}});
  // The order of the two rules matters. The first is used up by one request, so the second takes
  // effect from the next request on; registered the other way round, round 1 would stall and no
  // edit would be made.
  emulator().add_rule({{"match", {{"route", "functions.generic_proxy"}}}, {"stall", true}});
  mc::ModelParams params;
  params.tools = std::vector<std::string>{"save_file"};
  bool cancelled = false;
  std::vector<Json> later;
  // The lambda is invoked inside the argument list, so its captures live until run_until_complete
  // returns. The coroutine uses them after each suspension, so it must not outlive that
  // expression.
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(
        am::ask_model({LlmModel::CLAUDE_3_5_HAIKU, LlmModel::GPT_5_MINI}, "Edit", &params));
    // Waits for the second request, up to 1000 x 0.01 = 10 seconds. By then round 1 is finished
    // and its edit is on disk, so the cancellation lands in the stalled round.
    for (int i = 0; i < 1000 && requests_of("generic_proxy") < 2; ++i) co_await rt::sleep(0.01);
    task.cancel();
    // The limit turns a call that ignores its cancellation into a failure and not into a hanging
    // test.
    cancelled = co_await rt::wait_for(velkor::testing::ends_cancelled(task), 10.0);
    // Run on the same loop after the cancellation, to show that a new call still works.
    later = co_await am::ask_model({LlmModel::GPT_5_MINI}, "After", nullptr);
  }());
  EXPECT_TRUE(cancelled);
  // The edit stays: a cancellation is not a failed attempt, so nothing is restored.
  EXPECT_EQ(read("a.txt"), "A1\n");
  // The open layer is still dropped, so a later call cannot restore from it by mistake.
  EXPECT_TRUE(layers().empty());
  EXPECT_EQ(count_logged("[WARNING] LLM call with"), 0u);
  EXPECT_EQ(count_logged("[INFO] Reverting"), 0u);
  EXPECT_EQ(count_logged("[INFO] No attempt in progress"), 0u);
  EXPECT_EQ(fallback_prints(), 0u);
  // Only the later call reached model 2's proxy.
  EXPECT_EQ(requests_of("openai_proxy"), 1u);
  // The first input is the later prompt, which rules out that the one request came from the
  // cancelled call.
  EXPECT_EQ(sent("openai_proxy", 0)["call_params"]["input"][0]["content"], "After");
  EXPECT_EQ(later, std::vector<Json>{"later"});
  // Round 1 and the later call.
  expect_counters(200, 20, 1.0);
}

TEST_F(AskModel, CancelledTokenCheckTriesNoModel) {
  // Drops the long-lived user from SetUp, so that the sign-in below can register the same address
  // with a short-lived token.
  velkor::testing::reset_emulator();
  sign_in(60);  // the check refreshes
  // Holds the refresh open, which keeps the call inside its token check until it is cancelled.
  emulator().add_rule({{"match", {{"route", "token.refresh"}}}, {"stall", true}});
  bool cancelled = false;
  rt::run_until_complete([&]() -> rt::Async<void> {
    auto task = rt::spawn(am::ask_model({LlmModel::GPT_5_MINI}, "x", nullptr));
    // The cancellation must wait until the refresh has reached the emulator; earlier it could hit
    // a task that has not started its check.
    for (int i = 0; i < 1000 && emulator_requests("token.refresh").empty(); ++i)
      co_await rt::sleep(0.01);
    task.cancel();
    cancelled = co_await rt::wait_for(velkor::testing::ends_cancelled(task), 10.0);
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(requests_of("*"), 0u);
  // The log confirms it too: the check comes before the first model is tried.
  EXPECT_EQ(count_logged("[INFO] Attempting"), 0u);
}

// ---- exhausted tool loops ----

// A loop that uses up its calls without a valid final answer fails its model's attempt, which
// undoes its edits, names the limit and the last problem, and falls back to the next model.
TEST_F(AskModel, ExhaustedToolLoopFailsTheAttemptAndTheNextModelAnswers) {
  struct Case {
    LlmModel model;
    std::string proxy;
    std::size_t requests;
  };
  // Both loops give up after 100 tool calls, one save_file and 99 rejected final_response calls,
  // but the OpenAI loop sends one request more than the generic one.
  const Case cases[] = {{LlmModel::CLAUDE_3_5_HAIKU, "generic_proxy", 100},
                        {LlmModel::GPT_5_MINI, "openai_proxy", 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    velkor::testing::reset_emulator();
    sign_in(3600);
    // The counters add up across calls, so they go back to zero for each case; the total
    // development time is passed on unchanged.
    app.set_usage_for_test({.total_dev_time = app.total_dev_time});
    app.prints.clear();
    clear_log();
    // Puts the starting text back, and the checkpoint below is taken from it, so each case begins
    // with the same file state.
    write("a.txt", "A0\n");
    ck::create_new_checkpoint(app);
    // First a real edit, so there is something to undo, then a final answer whose deltas are a
    // text where the schema wants a list.
    Json l =
        lane(c.proxy,
             {tools_step({tool_call("save_file", {{"filepath", "a.txt"}, {"contents", "A1\n"}})}),
              tools_step({tool_call("final_response", {{"deltas", "all of them"}})})});
    // The invalid answer is repeated for as long as the loop asks, so the loop's own limit has to
    // end it.
    l["then"] = "repeat_last";
    emulator().add_model_lane(l);
    emulator().add_model_lane(
        lane("gemini_proxy", {tools_step({tool_call("final_response", deltas_reply())})}));
    mc::ModelParams params;
    params.tools = std::vector<std::string>{"view_file", "save_file"};
    params.response_format = &velkor::reply_schemas::GoalDeltas;
    const auto replies = run({c.model, LlmModel::GEMINI_2_5_FLASH}, "Look", &params);
    EXPECT_EQ(replies, std::vector<Json>{deltas_reply()});
    // The edit from round 1 is undone, although it was made about a hundred rounds before the
    // attempt failed.
    EXPECT_EQ(read("a.txt"), "A0\n");
    EXPECT_EQ(requests_of(c.proxy), c.requests);
    EXPECT_EQ(requests_of("gemini_proxy"), 1u);
    // Every answer was paid for, the given-up loop's included.
    const auto n = static_cast<std::int64_t>(c.requests + 1);
    // For the generic case n is 100 + 1 = 101, giving 10100, 1010 and 50.5; for the OpenAI case it
    // is 102, giving 10200, 1020 and 51.0. The extra one is the Gemini answer.
    expect_counters(100 * n, 10 * n, 0.5 * static_cast<double>(n));
    const auto warnings = logged({"[WARNING] LLM call with"});
    ASSERT_EQ(warnings.size(), 1u);
    // Only the end is compared, because the line begins with the model's name, which differs
    // between the cases.
    EXPECT_TRUE(warnings[0].ends_with(
        " failed: the model gave no valid final answer in 100 tool calls (last problem: deltas: "
        "Input should be a valid list)."))
        << warnings[0];
    EXPECT_EQ(fallback_prints(), 1u);
  }
}

// ---- routing, sanitising and parameters ----

TEST_F(AskModel, RoutesAndSanitisesPerFamily) {
  // The NUL is appended as a char, because a string literal converted to std::string would end at
  // it.
  const std::string prompt = std::string("x<|endoftext|>y") + '\0' + "z<|endofprompt|>";
  const std::string cleaned = std::string("xy") + '\0' + "z";
  // The Gemini path keeps the marker texts and drops the NUL; the other two do the opposite.
  const std::string gemini_cleaned = "x<|endoftext|>yz<|endofprompt|>";
  for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"}) {
    Json l = lane(proxy, {{{"text", "done"}}});
    // Several cases use the same proxy, so each lane must go on answering after its first step.
    l["then"] = "repeat_last";
    emulator().add_model_lane(l);
  }
  struct Case {
    LlmModel model;
    bool use_generic;
    std::string proxy;
    std::string family;  // generic only
  };
  // The same model appears with and without use_generic, which shows that the flag changes the
  // proxy while the family sent stays the model's own.
  const Case cases[] = {
      {LlmModel::GPT_5_MINI, false, "openai_proxy", ""},
      {LlmModel::GPT_5_MINI, true, "generic_proxy", "OPENAI"},
      {LlmModel::OR_CLAUDE_3_5_HAIKU, false, "generic_proxy", "OPENROUTER"},
      {LlmModel::CLAUDE_3_5_HAIKU, false, "generic_proxy", "ANTHROPIC"},
      {LlmModel::GROK_3_MINI, false, "generic_proxy", "XAI"},
      {LlmModel::GEMINI_2_5_FLASH, false, "gemini_proxy", ""},
      {LlmModel::GEMINI_2_5_FLASH, true, "generic_proxy", "GEMINI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model.name()) + (c.use_generic ? " use_generic" : ""));
    // Clears the records but leaves the lanes in place, so index 0 below is this case's request.
    emulator().clear_requests();
    mc::ModelParams params;
    // Set only when the case asks for it, so the other cases test the default with the field
    // absent.
    if (c.use_generic) params.use_generic = true;
    EXPECT_EQ(run({c.model}, prompt, &params), std::vector<Json>{"done"});
    EXPECT_FALSE(params.use_generic.has_value());
    // Counting over all proxies as well as the expected one shows that no second proxy was tried.
    ASSERT_EQ(requests_of("*"), 1u);
    ASSERT_EQ(requests_of(c.proxy), 1u);
    const Json payload = sent(c.proxy, 0);
    if (c.proxy == "openai_proxy") {
      EXPECT_EQ(payload["call_params"]["input"][0]["content"], cleaned);
    } else if (c.proxy == "generic_proxy") {
      EXPECT_EQ(payload["llm_family"], c.family);
      // The prompt is the last message, whatever comes before it.
      EXPECT_EQ(payload["call_params"]["messages"].back()["content"], cleaned);
    } else {
      EXPECT_EQ(payload["contents"], gemini_cleaned);
    }
    EXPECT_EQ(count_logged("[INFO] Attempting LLM call with model: " + std::string(c.model.id()) +
                           " (" + std::string(c.model.family().value()) + ")"),
              1u);
    // Needed because models repeat between cases: without it the second GPT_5_MINI case would
    // count two attempt lines.
    clear_log();
  }
  expect_shapes_checked();
}

TEST_F(AskModel, ReasoningSettingsGoOnTheAttemptOnly) {
  // An OpenAI model with HIGH that fails, then one without a setting: "high", then the caller's.
  emulator().add_model_lane(lane("openai_proxy", {failure_step(), {{"text", "ok"}}}));
  mc::ModelParams params;
  // The caller's value competes with the first model's own setting and must come back for the
  // second model.
  params.reasoning_effort = "low";
  EXPECT_EQ(run({LlmModel::GPT_5_MINI_HIGH, LlmModel::GPT_5_MINI}, "p", &params),
            std::vector<Json>{"ok"});
  EXPECT_EQ(sent("openai_proxy", 0)["call_params"]["reasoning"]["effort"], "high");
  EXPECT_EQ(sent("openai_proxy", 1)["call_params"]["reasoning"]["effort"], "low");
  // The "high" of the first attempt was not written into the caller's object.
  EXPECT_EQ(params.reasoning_effort, "low");

  // Without parameters: the model's own setting only.
  velkor::testing::reset_emulator();
  sign_in(3600);
  emulator().add_model_lane(lane("generic_proxy", {{{"text", "ok"}}}));
  emulator().add_model_lane(lane("openai_proxy", {{{"text", "ok"}}}));
  (void)run({LlmModel::OR_GPT_5_MINI_HIGH}, "p", nullptr);
  // The generic envelope carries the effort as a flat key, where the OpenAI one nests it under
  // "reasoning".
  EXPECT_EQ(sent("generic_proxy", 0)["call_params"]["reasoning_effort"], "high");
  (void)run({LlmModel::GPT_5_MINI}, "p", nullptr);
  // With no setting from the model or the caller, the key is absent, not null.
  EXPECT_FALSE(sent("openai_proxy", 0)["call_params"].contains("reasoning"));

  // Gemini: -1 from the thinking model, then the caller's 0.
  velkor::testing::reset_emulator();
  sign_in(3600);
  emulator().add_model_lane(lane("gemini_proxy", {failure_step(), {{"text", "ok"}}}));
  mc::ModelParams gemini;
  // The field is an optional inside an optional: the outer one says whether the caller gave a
  // budget, the inner one holds the value. The inner type is spelled out so that 0 counts as a
  // given budget.
  gemini.thinking_budget = std::optional<int>(0);
  EXPECT_EQ(run({LlmModel::GEMINI_2_5_FLASH_LITE_THINKING, LlmModel::GEMINI_2_5_FLASH_LITE}, "p",
                &gemini),
            std::vector<Json>{"ok"});
  EXPECT_EQ(sent("gemini_proxy", 0)["config"]["thinking_config"]["thinking_budget"], -1);
  EXPECT_EQ(sent("gemini_proxy", 1)["config"]["thinking_config"]["thinking_budget"], 0);
  // The caller's 0 survives the first attempt's -1.
  EXPECT_EQ(gemini.thinking_budget, std::optional<std::optional<int>>(std::optional<int>(0)));
  expect_shapes_checked();
}

TEST_F(AskModel, UseGenericIsRemovedFromTheCallersParameters) {
  emulator().add_model_lane(lane("generic_proxy", {failure_step(), {{"text", "answer"}}}));
  // Two answers, one for the second call and one for the by-value call at the end.
  emulator().add_model_lane(lane("openai_proxy", {{{"text", "direct"}}, {{"text", "direct"}}}));
  auto messages = std::make_shared<Json>(Json::array({{{"role", "system"}, {"content", "s"}},
                                                      {{"role", "user"}, {"content", "u"}},
                                                      {{"role", "assistant"}, {"content", "a"}}}));
  mc::ModelParams params;
  params.use_generic = true;
  // The object is shared with the test, so the additions made by the call can be seen through
  // messages.
  params.messages = messages;
  EXPECT_EQ(run({LlmModel::GPT_5_MINI_HIGH, LlmModel::GPT_5_MINI}, "Q", &params),
            std::vector<Json>{"answer"});
  EXPECT_FALSE(params.use_generic.has_value());
  // The prompt once, however many models were tried; the answer is not appended.
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[3], (Json{{"role", "user"}, {"content", "Q"}}));
  EXPECT_EQ(requests_of("generic_proxy"), 2u);
  // The second attempt sent just what the caller's history now holds.
  EXPECT_EQ(sent("generic_proxy", 1)["call_params"]["messages"], *messages);
  EXPECT_EQ(sent("generic_proxy", 0)["llm_family"], "OPENAI");
  // Passed again, the same object routes by family.
  EXPECT_EQ(run({LlmModel::GPT_5_MINI}, "Q2", &params), std::vector<Json>{"direct"});
  EXPECT_EQ(requests_of("openai_proxy"), 1u);
  // Still 2: the second call did not go to the generic proxy, because the flag was gone.
  EXPECT_EQ(requests_of("generic_proxy"), 2u);

  // The by-value form leaves the caller's object as it was.
  mc::ModelParams kept;
  kept.use_generic = false;
  EXPECT_EQ(rt::run_until_complete(am::ask_model({LlmModel::GPT_5_MINI}, "Q3", kept)),
            std::vector<Json>{"direct"});
  // Still set to false, where the pointer form would have removed it.
  EXPECT_EQ(kept.use_generic, false);
}

// ---- structured replies and usage ----

TEST_F(AskModel, StructuredRepliesAndUsage) {
  // A table of first-model behaviours, run against one fixed second model. Each row fixes the
  // reply or error, the exact sequence of error and warning lines, and the counters, because a
  // failed attempt may or may not have been billed.
  const auto& summary = velkor::reply_schemas::FileSummaryModel;
  Json extra = summary_reply();
  // A key the schema does not know. It must neither fail validation nor be dropped from the reply.
  extra["extra"] = 1;
  Json invalid = summary_reply();
  // Removes a required field, which gives the "Field required" error the rows expect.
  invalid.erase("summary");
  // Different numbers from the lane's bill, so the totals show which bills were counted.
  Json no_cost = {{"input_tokens", 7}, {"output_tokens", 3}};
  struct Case {
    std::string name;
    LlmModel first;
    Json lanes;  // of the first model; the second (GPT_5_MINI) answers `extra` structurally
    // Three states: empty means no format was requested, a null pointer means a format without a
    // schema, and a valid pointer asks for a validated reply.
    std::optional<const velkor::platform::schema::RecordType*> format;
    // Compared as prefixes, so a row can leave out the variable end of a message.
    std::vector<std::string> lines;  // errors and the two warnings of the call, in order
    std::string error;               // of the call, "" when it returns `result`
    Json result;
    std::int64_t in, out;
    double cost;
  };
  const std::string no_schema = "response_format holds no reply schema.";
  const std::string invalid_line =
      "[ERROR] Schema validation failed for LLM response: 1 validation error for "
      "FileSummaryModel: summary: Field required";
  // Where a failed attempt had a full bill, the totals are two bills: 200, 20 and 1.0. An empty
  // bill stops at 'input_tokens', so the second model's 100, 10 and 0.5 remain. A bill without
  // cost adds its tokens before it fails: 7 + 100 = 107 and 3 + 10 = 13, with the cost still 0.5.
  const Case cases[] = {
      {"valid parse reply kept whole",
       LlmModel::GPT_5_MINI,
       Json::array({lane("openai_proxy", {{{"structured", extra}}})}),
       &summary,
       {},
       "",
       extra,
       100,
       10,
       0.5},
      {"invalid reply falls back",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"structured", invalid}}})}),
       &summary,
       {invalid_line,
        "[WARNING] LLM call with claude-3-5-haiku-20241022 failed: 1 validation "
        "error for FileSummaryModel: summary: Field required"},
       "",
       extra,
       200,
       20,
       1.0},
      {"a JSON text fails validation",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"structured", "just text"}}})}),
       &summary,
       {"[ERROR] Schema validation failed for LLM response: 1 validation error for "
        "FileSummaryModel: ",
        "[WARNING] LLM call with claude-3-5-haiku-20241022 failed: 1 validation error for "
        "FileSummaryModel: "},
       "",
       extra,
       200,
       20,
       1.0},
      {"a null response_format fails every model",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"text", "t"}}})}),
       nullptr,
       {"[WARNING] LLM call with claude-3-5-haiku-20241022 failed: " + no_schema,
        "[WARNING] LLM call with gpt-5-mini failed: " + no_schema, ALL_FAILED},
       no_schema,
       nullptr,
       200,
       20,
       1.0},
      {"no billing is no usage",
       LlmModel::GEMINI_2_5_FLASH,
       Json::array(
           {{{"proxy", "gemini_proxy"}, {"steps", {{{"text", "done"}, {"billing", nullptr}}}}}}),
       std::nullopt,
       {"[WARNING] Call to gemini-2.5-flash succeeded but returned no usage info."},
       "",
       "done",
       0,
       0,
       0},
      {"empty billing fails the attempt",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"text", "t"}, {"billing", Json::object()}}})}),
       std::nullopt,
       {"[WARNING] LLM call with claude-3-5-haiku-20241022 failed: 'input_tokens'"},
       "",
       "fine",
       100,
       10,
       0.5},
      {"billing without cost adds the tokens first",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"text", "t"}, {"billing", no_cost}}})}),
       std::nullopt,
       {"[WARNING] LLM call with claude-3-5-haiku-20241022 failed: 'cost'"},
       "",
       "fine",
       107,
       13,
       0.5},
      {"a refused parse reply is still counted",
       LlmModel::CLAUDE_3_5_HAIKU,
       Json::array({lane("generic_proxy", {{{"refusal", "no"}}})}),
       &summary,
       {"[ERROR] LLM refused to generate output: no",
        "[WARNING] LLM call with claude-3-5-haiku-20241022 failed: LLM refused to generate "
        "output: no"},
       "",
       extra,
       200,
       20,
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::reset_emulator();
    sign_in(3600);
    // Each row states absolute totals, so the previous row's usage has to go.
    app.set_usage_for_test({.total_dev_time = app.total_dev_time});
    clear_log();
    for (const auto& l : c.lanes) emulator().add_model_lane(l);
    // Tests both levels: a format was given, and it is not the null schema.
    const bool structured = c.format && *c.format;
    // The second model's answer follows the format: the structured reply for a real schema, "t"
    // for the null schema, which still fails, and "fine" when no format was given.
    emulator().add_model_lane(
        lane("openai_proxy",
             {structured ? Json{{"structured", extra}} : Json{{"text", c.format ? "t" : "fine"}}}));
    mc::ModelParams params;
    params.response_format = c.format;
    std::vector<Json> replies;
    std::string error;
    // Caught here and not through failure_of(), since a row may expect either a reply or an error.
    try {
      replies = run({c.first, LlmModel::GPT_5_MINI}, "Summarise", &params);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0], c.result);
      EXPECT_EQ(replies[0].dump(), c.result.dump());  // key order kept
    }
    const auto seen = logged({"[ERROR]", "[WARNING] LLM call", "[WARNING] Call to"});
    // Checked first because the loop below uses the same index for both lists.
    ASSERT_EQ(seen.size(), c.lines.size()) << log.text();
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i].starts_with(c.lines[i])) << seen[i];
    expect_counters(c.in, c.out, c.cost);
    expect_shapes_checked();
  }
}

// Usage is added as each round is answered, not when the call succeeds, so a loop that fails in
// its third round still shows two bills.
TEST_F(AskModel, FailedToolLoopCountsItsAnsweredRounds) {
  write("a.txt", "A0\n");
  emulator().add_model_lane(
      lane("generic_proxy",
           {tools_step({tool_call("view_file", {{"filepath", "a.txt"}})}),
            tools_step({tool_call("view_file", {{"filepath", "a.txt"}})}), failure_step()}));
  mc::ModelParams params;
  params.tools = std::vector<std::string>{"view_file"};
  const auto error = failure_of({LlmModel::CLAUDE_3_5_HAIKU}, "Look", &params);
  EXPECT_EQ(what(error).rfind("Failed to call generic proxy: ", 0), 0u) << what(error);
  // Two answered rounds of 100, 10 and 0.5; the failed third adds nothing.
  expect_counters(200, 20, 1.0);
  EXPECT_EQ(count_logged("[INFO] Opened attempt"), 0u);  // view_file changes nothing
}

// ---- the token check ----

TEST_F(AskModel, NearExpiryTokenIsRefreshedFirst) {
  velkor::testing::reset_emulator();
  // Close enough to expiry for the token check to refresh before the first model is tried.
  sign_in(60);
  // A copy, because the call replaces the app's token.
  const std::string old_token = *app.firebase_id_token;
  emulator().add_model_lane(lane("openai_proxy", {{{"text", "ok"}}}));
  EXPECT_EQ(run({LlmModel::GPT_5_MINI}, "p", nullptr), std::vector<Json>{"ok"});
  const Json all = emulator_requests();
  // Just the refresh and the model request, with no second refresh for the attempt.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["route"], "token.refresh");
  EXPECT_EQ(all[1]["route"], "functions.openai_proxy");
  // The new token was stored in the app and not merely used for one request.
  EXPECT_NE(*app.firebase_id_token, old_token);

  // An empty list: the check still runs, then the general error, and nothing of ours is logged.
  velkor::testing::reset_emulator();
  sign_in(60);
  clear_log();
  // The empty list leaves no model error to re-raise, so the call has its own message for this
  // case.
  EXPECT_EQ(what(failure_of({}, "p", nullptr)),
            "No LLM models were provided or all models failed without an explicit exception.");
  EXPECT_EQ(emulator_requests("token.refresh").size(), 1u);
  EXPECT_EQ(requests_of("*"), 0u);
  EXPECT_EQ(count_logged("[INFO] Attempting"), 0u);
  // An empty list is reported by the exception alone, without the line that announces that all
  // models failed.
  EXPECT_EQ(logged({"[WARNING]", "[ERROR]"}).size(), 0u);
}

TEST_F(AskModel, RefusedRefreshFailsEveryModelWithoutSending) {
  velkor::testing::reset_emulator();
  sign_in(60);
  // With the user revoked, the refresh that the short-lived token calls for is refused.
  emulator().revoke(user["uid"].get<std::string>());
  emulator().add_model_lane(lane("openai_proxy", {{{"text", "ok"}}}));
  // The refused refresh does not end the call: both models are still tried, and each fails on the
  // missing sign-in before anything is sent.
  const auto error = failure_of({LlmModel::GPT_5_MINI, LlmModel::CLAUDE_3_5_HAIKU}, "p", nullptr);
  // The text names the generic proxy, so it is the second model's error that reaches the caller.
  EXPECT_EQ(what(error), "User not authenticated. Cannot call generic proxy.");
  // Must hold before the first print is read below.
  ASSERT_FALSE(app.prints.empty());
  EXPECT_TRUE(app.prints[0].text.starts_with("\nToken refresh failed: "));
  EXPECT_TRUE(app.prints[0].text.ends_with(". Please log in again."));
  EXPECT_EQ(app.prints[0].style, "red");
  // A refused refresh signs the user out fully: both tokens and the user id are cleared.
  EXPECT_FALSE(app.firebase_id_token || app.firebase_refresh_token || app.user_id);
  EXPECT_EQ(requests_of("*"), 0u);
  EXPECT_EQ(logged({"[WARNING] LLM call with"}),
            (std::vector<std::string>{
                "[WARNING] LLM call with gpt-5-mini failed: User not authenticated. Cannot call "
                "OpenAI proxy.",
                "[WARNING] LLM call with claude-3-5-haiku-20241022 failed: User not "
                "authenticated. Cannot call generic proxy."}));
}

// ---- bad input and concurrency ----

TEST_F(AskModel, InvalidUtf8PromptNeitherCrashesNorHangs) {
  for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"}) {
    Json l = lane(proxy, {{{"text", "ok"}}});
    // Lets each lane answer however many requests its model makes.
    l["then"] = "repeat_last";
    emulator().add_model_lane(l);
  }
  // The byte 0xFF cannot occur in valid UTF-8, so the prompt is invalid whatever surrounds it.
  const std::string prompt = std::string("a") + '\xff' + "b";
  for (LlmModel model :
       {LlmModel::GPT_5_MINI, LlmModel::CLAUDE_3_5_HAIKU, LlmModel::GEMINI_2_5_FLASH}) {
    SCOPED_TRACE(std::string(model.name()));
    emulator().clear_requests();
    EXPECT_EQ(run({model}, prompt, nullptr), std::vector<Json>{"ok"});
    // The record holds the opened body as JSON text, so the replacement character U+FFFD appears
    // there as an ASCII escape and is searched for in that form.
    const Json record = emulator_requests("functions.*").at(0);
    // The sealed body carries the prompt repaired.
    EXPECT_NE(record["plaintext"].get<std::string>().find("a\\ufffdb"), std::string::npos)
        << record["plaintext"];
  }
}

TEST_F(AskModel, ConcurrentCallsShareOnlyTheCounters) {
  write("a.txt", "A0\n");
  // With a checkpoint present, a wrongly opened attempt or restore would show in the log and on
  // disk.
  ck::create_new_checkpoint(app);
  for (int i = 0; i < 8; ++i) {
    // The markers differ in one digit, so none is contained in another. Going past ten calls would
    // break that, as "CALL-1" is part of "CALL-10".
    const std::string marker = "CALL-" + std::to_string(i);
    // Odd calls fail on their first model and need the fallback; even calls are answered at once.
    // Both kinds are therefore in progress together.
    Json first = i % 2 ? failure_step() : Json{{"text", marker}};
    // The delay keeps the calls overlapping, so state shared between them by mistake would have a
    // chance to mix.
    first["delay_ms"] = 50;
    // Tied to the marker, so a call can take only the steps written for its own prompt, in
    // whatever order the requests arrive.
    emulator().add_model_lane(lane("openai_proxy", {first}, {{"prompt_contains", marker}}));
    emulator().add_model_lane(lane("generic_proxy", {{{"text", marker}, {"delay_ms", 50}}},
                                   {{"prompt_contains", marker}}));
  }
  std::vector<std::vector<Json>> results;
  rt::run_until_complete([&]() -> rt::Async<void> {
    std::vector<rt::Async<std::vector<Json>>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(am::ask_model({LlmModel::GPT_5_MINI, LlmModel::CLAUDE_3_5_HAIKU},
                                    "CALL-" + std::to_string(i), nullptr));
    // The results come back in the order of the calls and not of completion, which the index check
    // below relies on.
    results = co_await rt::gather(std::move(calls));
  }());
  ASSERT_EQ(results.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[static_cast<std::size_t>(i)], std::vector<Json>{"CALL-" + std::to_string(i)});
  // Eight successful answers at 100, 10 and 0.5 each. The four failed first attempts are not
  // billed.
  expect_counters(800, 80, 4.0);
  EXPECT_EQ(count_logged("[INFO] Opened attempt"), 0u);
  EXPECT_EQ(count_logged("[INFO] Reverting"), 0u);
  // Calls 1, 3, 5 and 7.
  EXPECT_EQ(count_logged("[WARNING] LLM call with gpt-5-mini failed: "), 4u);
  EXPECT_EQ(fallback_prints(), 4u);
  EXPECT_EQ(read("a.txt"), "A0\n");
  // The calls use no tools, so no attempt layer was opened and the checkpoint directory holds
  // none.
  EXPECT_TRUE(layers().empty());
}

}  // namespace
