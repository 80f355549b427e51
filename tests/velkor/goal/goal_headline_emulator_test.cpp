// The commit headline against the backend emulator's scripted models: trimming, the goal it
// summarises, the fallbacks and the routing.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/checks/build_lint_test_emulator.hpp"
#include "velkor/goal/goal_headline.hpp"

namespace {

namespace gh = velkor::goal_headline;
namespace rt = velkor::platform::runtime;
using velkor::enums::LlmFamily;
using velkor::testing::emulator;
using velkor::testing::LogCapture;
using Json = nlohmann::ordered_json;

// The fixture scripts the emulator's models, runs the headline coroutine to its end and then reads
// back what the proxies recorded. The tests can so check both the text that came out and the
// prompt that went in.
class GoalHeadline : public velkor::testing::SignedInProject {
 protected:
  // The lane answers just those prompts that contain the marker, so a request with another prompt
  // would not use up these steps. Successive headline calls take successive steps.
  void lane(const Json& steps, const std::string& marker = "Here is the goal to summarize:") {
    emulator().add_model_lane(
        {{"match", {{"kind", "text"}, {"prompt_contains", marker}}}, {"steps", steps}});
  }
  std::string headline() { return rt::run_until_complete(gh::goal_headline(app)); }
  // The processed goal between the prompt's fences, from the first recorded model request.
  static std::string fenced_goal(const Json& record) {
    // The closing fence is searched with its leading newline, so the newline before it does not
    // count as part of the goal. If there is no opening fence, start is npos and the sum wraps
    // round to 3, which does no harm because both positions are checked before the substring is
    // taken.
    const std::string prompt = prompt_of(record);
    const std::string open = "```\n";
    const auto start = prompt.find(open);
    const auto end = prompt.find("\n```\n", start + open.size());
    if (start == std::string::npos || end == std::string::npos) return "<no fences>";
    return prompt.substr(start + open.size(), end - start - open.size());
  }
  // The requests are grouped by proxy and not by time, so back() is the newest one just when a
  // test's requests all go to the same proxy.
  static Json all_model_requests() {
    Json out = Json::array();
    for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"})
      for (const auto& r : proxy_requests(proxy)) out.push_back(r);
    return out;
  }
};

TEST_F(GoalHeadline, RepliesAreTrimmedOnlyAtTheirEnds) {
  make_record("Add a greeting to hello.py");
  // Two steps for two calls: the second shows that the newline inside a reply stays while the
  // space and newline at its end go.
  lane({{{"text", "  Add a greeting to hello.py\n"}}, {{"text", "  First line\nSecond line \n"}}});
  EXPECT_EQ(headline(), "Add a greeting to hello.py");
  EXPECT_EQ(headline(), "First line\nSecond line");
}

TEST_F(GoalHeadline, TheRestatedGoalIsSummarisedWithoutItsDirectives) {
  auto record = make_record("Greet");
  // The directives mix upper and lower case, carry arguments in parentheses and run on to a second
  // line. The goal between the fences must have lost them together with the blanks around them.
  record->clarified_goal = "Greet in French #COMMIT #File(a.py) #No-Test\n#thinking(MORE)";
  lane({{{"text", "Greet in French"}}});
  EXPECT_EQ(headline(), "Greet in French");
  const Json requests = all_model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(fenced_goal(requests[0]), "Greet in French");
  // An empty restatement means the typed goal.
  record->clarified_goal = "";
  lane({{{"text", "Greet"}}});
  EXPECT_EQ(headline(), "Greet");
  // back() picks the second call's request, whether or not the first one is still on record.
  EXPECT_EQ(fenced_goal(all_model_requests().back()), "Greet");
}

TEST_F(GoalHeadline, AGoalOfDirectivesOnlyAsksNoModel) {
  auto record = make_record("Typed goal");
  // Nothing is left once the directives are removed, so the typed goal is returned as it stands.
  // No lane is scripted, and the empty request list below proves that no proxy was called.
  record->clarified_goal = "#commit #NO-BUILD #focus(src)";
  LogCapture log;
  EXPECT_EQ(headline(), "Typed goal");
  // With no restatement and an empty typed goal the fallback has nothing to give but the empty
  // string.
  record->clarified_goal.reset();
  record->goal = "";
  EXPECT_EQ(headline(), "");
  EXPECT_TRUE(all_model_requests().empty());
  EXPECT_NE(log.text().find("[WARNING] Processed goal is empty. Using original goal."),
            std::string::npos);
}

TEST_F(GoalHeadline, EveryModelFailingGivesTheOriginalGoal) {
  auto record = make_record("Typed goal");
  record->clarified_goal = "Restated goal";
  lane({{{"error", "model down"}, {"status", 500}, {"times", 0}}});
  LogCapture log;
  EXPECT_EQ(headline(), "Typed goal");
  // The request list must not be empty: it shows that the typed goal came from the error path and
  // not from skipping the model. The result is the typed goal, not the restated one.
  EXPECT_FALSE(all_model_requests().empty());
  EXPECT_NE(log.text().find("[ERROR] Error calling LLM for one-line goal summary: "),
            std::string::npos)
      << log.text();
}

TEST_F(GoalHeadline, Routing) {
  struct Row {
    std::optional<LlmFamily> family;
    std::string proxy, model, llm_family;
  };
  for (const Row& row :
       {Row{std::nullopt, "openai_proxy", "gpt-5-nano", ""},
        Row{LlmFamily::ANTHROPIC, "generic_proxy", "anthropic/claude-3.5-haiku", "OPENROUTER"}}) {
    // Without the reset the first row's request would still count in the second row. The user, the
    // token and the lane belong to the emulator's state, so they are set up again after it.
    velkor::testing::reset_emulator();
    const auto user = emulator().add_user({{"email", "h@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
    make_record("Greet")->llm_family = row.family;
    lane({{{"text", "Greet"}}});
    EXPECT_EQ(headline(), "Greet");
    const Json requests = proxy_requests(row.proxy);
    ASSERT_EQ(requests.size(), 1u) << row.proxy;
    // One request over the three proxies together, with one at the expected proxy, means that no
    // other proxy was asked.
    EXPECT_EQ(all_model_requests().size(), 1u);
    EXPECT_EQ(model_of(requests[0]), row.model);
    // An empty llm_family in the row means that the payload field is not checked there.
    if (!row.llm_family.empty()) {
      EXPECT_EQ(requests[0]["payload"].value("llm_family", ""), row.llm_family)
          << requests[0]["payload"].dump();
    }
  }
}

}  // namespace
