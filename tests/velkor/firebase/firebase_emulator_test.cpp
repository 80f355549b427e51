// The backend client against the in-process backend emulator over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "velkor/env.hpp"
#include "velkor/firebase.hpp"

namespace fb = velkor::firebase;
namespace rt = velkor::platform::runtime;
using Json = fb::Json;

namespace {

// Gives each test a freshly reset emulator with one user and one billing document, and registers a
// fake application signed in as that user.
class FirebaseEmulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::testing::emulator();
    // Before the first backend call: the settings are read once.
    velkor::testing::export_emulator_env();
  }
  // Resets before seeding, so no test sees another's changes. The starting balance of 1.5 is what
  // the payment test builds on.
  void SetUp() override {
    velkor::testing::reset_emulator();
    auto& emu = velkor::testing::emulator();
    emu.add_user({{"uid", "u1"}, {"email", "a@b.c"}});
    // The same token goes to the application and to tests that pass one explicitly, so both act as
    // u1.
    token = emu.new_id_token("u1", 3600).at("id_token").get<std::string>();
    app.firebase_id_token = token;
    app.user_id = "u1";
    app.user_email = "a@b.c";
    emu.put_document("billing/u1", {{"fields",
                                     {{"user_id", {{"stringValue", "u1"}}},
                                      {"balance", {{"doubleValue", 1.5}}},
                                      {"stripe_customer_id", {{"stringValue", "cus_1"}}},
                                      {"stripe_payment_method_id", {{"stringValue", "pm_1"}}}}}});
  }
  std::string token;
  velkor::testing::FakeApp app;
  // Must stay below app: members are built in declaration order and destroyed in reverse, so the
  // registration never outlives the application it refers to.
  velkor::testing::ScopedApp scoped{app};
};

TEST_F(FirebaseEmulator, SealedTakePaymentIsOpenedAndApplied) {
  Json payload = Json::object();
  // Insertion order matters, as the plaintext compared below has user_id before amount.
  payload["user_id"] = "u1";
  payload["amount"] = 10;
  const Json reply = rt::run_until_complete(fb::trigger_function("take_payment", payload, true));
  EXPECT_EQ(reply.at("success"), true);
  // The seeded 1.5 plus the payment of 10.
  EXPECT_DOUBLE_EQ(reply.at("payload").at("balance").get<double>(), 11.5);

  const auto recs = velkor::testing::emulator_requests("functions.*");
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs.at(0);
  EXPECT_EQ(r.at("plaintext"), R"({"user_id":"u1","amount":10})");
  EXPECT_TRUE(r.at("content_type").is_null());
  std::vector<std::string> names;
  for (const auto& h : r.at("headers")) {
    // Keeps just the three headers of interest, in the order received, so others may come and go
    // without failing the test.
    const auto name = h.at(0).get<std::string>();
    if (name == velkor::env::AUTH_HEADER_NAME() || name == "Authorization" ||
        name == velkor::env::ENCRYPTION_HEADER_NAME())
      names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{velkor::env::AUTH_HEADER_NAME(), "Authorization",
                                             velkor::env::ENCRYPTION_HEADER_NAME()}));
}

TEST_F(FirebaseEmulator, DocumentReadAndMissingDocument) {
  const Json doc = rt::run_until_complete(fb::get_document("billing/u1", token));
  EXPECT_EQ(doc.at("fields").at("stripe_customer_id").at("stringValue"), "cus_1");
  // SetUp stores a document only under billing/u1; adding the user does not create users/u1.
  EXPECT_THROW(rt::run_until_complete(fb::get_document("users/u1", token)), rt::HttpStatusError);
  const auto recs = velkor::testing::emulator_requests();
  // The failed read was sent once and not repeated.
  ASSERT_EQ(recs.size(), 2u);
  // Two reads in a row must arrive over different connections.
  EXPECT_NE(recs.at(0).at("connection"), recs.at(1).at("connection"));
}

}  // namespace
