// The reading of the checkout reply alone: success, the address, the fallback and the shapes
// that are errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/command_handlers/checkout_page.hpp"

namespace cp = velkor::command_handlers::checkout_page;
using Json = nlohmann::ordered_json;

// Each reply is read with the same fallback text. The error is compared on failures alone, so the
// nullptr in successful rows is just a filler.
TEST(CheckoutReply, ReadAsTheCommandsNeedIt) {
  struct Case {
    Json reply;
    bool success;
    std::string url;
    Json error;
  };
  const std::string refused(cp::REFUSED_ADDRESS);
  // Success is judged by truthiness: 1 and "yes" count as true, while 0, "" and a missing key
  // count as false. A true reply with no payload or a null address is still a success, with an
  // empty address. A failure carries its payload as the error, whatever its JSON type, and a
  // missing or null payload gives the fallback. A refused address turns a true reply into a
  // failure and leaves session_url empty.
  const std::vector<Case> cases = {
      {{{"success", true}, {"payload", {{"session_url", "https://c.test/p"}}}},
       true,
       "https://c.test/p",
       nullptr},
      {{{"success", 1}, {"payload", {{"session_url", "http://127.0.0.1:9/__emulator/checkout/x"}}}},
       true,
       "http://127.0.0.1:9/__emulator/checkout/x",
       nullptr},
      {{{"success", true}, {"payload", {{"session_url", nullptr}}}}, true, "", nullptr},
      {{{"success", true}, {"payload", nullptr}}, true, "", nullptr},
      {{{"success", true}}, true, "", nullptr},
      {{{"success", "yes"}, {"payload", Json::object()}}, true, "", nullptr},
      {{{"success", false}, {"payload", "Card declined"}}, false, "", "Card declined"},
      {{{"success", 0}, {"payload", {{"error", "x"}}}}, false, "", {{"error", "x"}}},
      {{{"success", ""}}, false, "", "fallback"},
      {{{"payload", nullptr}}, false, "", "fallback"},
      {{{"success", true}, {"payload", {{"session_url", "file:///etc/passwd"}}}},
       false,
       "",
       refused},
      {{{"success", true}, {"payload", {{"session_url", "https://c.test/a b"}}}},
       false,
       "",
       refused},
  };
  for (const auto& c : cases) {
    const cp::Checkout got = cp::read_reply(c.reply, "fallback");
    EXPECT_EQ(got.success, c.success) << c.reply.dump();
    EXPECT_EQ(got.session_url, c.url) << c.reply.dump();
    if (!c.success) EXPECT_EQ(got.error_message, c.error) << c.reply.dump();
  }
}

TEST(CheckoutReply, UnexpectedShapesRaise) {
  // Null is tolerated for payload and session_url, but a value of another wrong type raises
  // instead of being treated as absent. The payload shape matters on success; a failed reply may
  // carry a plain text there.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "the reply is not an object"},
      {"text", "the reply is not an object"},
      {{{"success", true}, {"payload", 5}}, "'payload' is not an object"},
      {{{"success", true}, {"payload", "x"}}, "'payload' is not an object"},
      {{{"success", true}, {"payload", {{"session_url", 5}}}}, "'session_url' is not a text"},
      {{{"success", true}, {"payload", {{"session_url", Json::array()}}}},
       "'session_url' is not a text"},
  };
  for (const auto& [reply, what] : cases) {
    try {
      cp::read_reply(reply, "fallback");
      ADD_FAILURE() << reply.dump();
    } catch (const velkor::platform::runtime::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unexpected reply from get_payment_details: " + what);
    }
  }
}

// A text is shown as it is, without quotes, while an object is written with single quotes in the
// style of a Python dict.
TEST(CheckoutReply, ErrorMessageText) {
  EXPECT_EQ(cp::message_text("Card declined"), "Card declined");
  EXPECT_EQ(cp::message_text(Json{{"error", "x"}}), "{'error': 'x'}");
  EXPECT_EQ(cp::message_text(5), "5");
}
