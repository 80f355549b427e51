#pragma once
// What the family tests share: the emulator as backend, a signed-in app in a temporary project,
// and the plaintexts the emulator recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/model_call.hpp"

namespace velkor::testing {

// The text of the error `f` raises; "" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class FamilyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_emulator(); }
  void SetUp() override { reset(); }
  // A fresh emulator with a signed-in user, for each row of a table.
  void reset() {
    reset_emulator();
    auto user = emulator().add_user({{"email", "fam@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user["id_token"].get<std::string>());
  }
  void TearDown() override { ai::model_call::detail::set_proxy_timeout_override(std::nullopt); }

  // The sealed plaintexts of a proxy's requests, oldest first.
  static std::vector<std::string> plaintexts(const std::string& proxy) {
    std::vector<std::string> out;
    for (const auto& r : emulator().requests("functions." + proxy))
      out.push_back(r["plaintext"].is_string() ? r["plaintext"].get<std::string>() : "");
    return out;
  }
  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
};

}  // namespace velkor::testing
