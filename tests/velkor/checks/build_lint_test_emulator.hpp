#pragma once
// A signed-in application in a temporary project whose models are the backend emulator's
// scripted lanes, with a goal record as a goal's preparation leaves it.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/checks/build_lint_test_support.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::testing {

using BltJson = nlohmann::ordered_json;

// A temporary project (working directory and HOME), then the application rooted in it, signed in
// at the emulator with a token that does not expire during the test.
class SignedInProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_emulator(); }
  void SetUp() override {
    reset_emulator();
    const auto user = emulator().add_user({{"email", "blt@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
    velkor::testing::set_user_id(app, user["uid"].get<std::string>());
  }

  // A goal record as a goal's preparation leaves it, registered with the application.
  std::shared_ptr<env::GoalRecord> make_record(const std::string& goal = "Fix the calculator") {
    auto record = std::make_shared<env::GoalRecord>();
    record->goal = goal;
    app.set_issue(record);
    return record;
  }

  // The record as the stage before leaves it: `files` changed, the stage's checkpoint made.
  std::shared_ptr<env::GoalRecord> checkpointed_record(const std::vector<std::string>& files) {
    auto record = make_record();
    for (const auto& f : files) record->add_modified_file(f);
    checkpoints::create_new_checkpoint(app);
    return record;
  }

  // A scripted model lane for the prompts that contain `prompt_part`.
  static void prompt_lane(const std::string& prompt_part, const BltJson& steps) {
    emulator().add_model_lane({{"match", {{"prompt_contains", prompt_part}}}, {"steps", steps}});
  }

  // The requests of one proxy ("openai_proxy", "generic_proxy", "gemini_proxy"), oldest first.
  static BltJson proxy_requests(const std::string& proxy) {
    return emulator_requests("functions." + proxy);
  }
  static std::size_t model_request_count() {
    return proxy_requests("openai_proxy").size() + proxy_requests("generic_proxy").size() +
           proxy_requests("gemini_proxy").size();
  }
  // The prompt of a request: the OpenAI input's first content, or the generic conversation's
  // last message.
  static std::string prompt_of(const BltJson& record) {
    const BltJson& params = record["payload"]["call_params"];
    if (params.contains("input")) return params["input"][0]["content"].get<std::string>();
    return params["messages"].back()["content"].get<std::string>();
  }
  static std::string model_of(const BltJson& record) {
    return record["payload"]["call_params"]["model"].get<std::string>();
  }

  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
};

}  // namespace velkor::testing
