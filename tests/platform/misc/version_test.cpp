/*
 * Pins down how version texts compare and which ones are refused. Both tests are table driven: the
 * first parses two texts and applies the operator its row names, the second expects an empty
 * optional from one entry point and an exception from the other.
 */
#include <gtest/gtest.h>

#include "platform/misc/misc.hpp"

using velkor::platform::misc::Version;

namespace {

// In the local part after the plus sign, numeric pieces compare as numbers, so 10 beats 5, and a
// numeric piece outranks a word.
TEST(Version, Ordering) {
  struct Case {
    const char* a;
    const char* op;
    const char* b;
  } cases[] = {
      {"1.10", ">", "1.9"},
      {"1.0", "==", "1.0.0"},
      {"2.0rc1", "<", "2.0"},
      {"2.0rc1", ">", "1.9"},
      {"1.0.dev0", "<", "1.0a0"},
      {"1.0a1", "<", "1.0b0"},
      {"1.0.post1", ">", "1.0"},
      {"1.0+local", ">", "1.0"},
      {"1!0.1", ">", "2.0"},
      {"v1.2", "==", "1.2"},
      {"1.0-1", "==", "1.0.post1"},
      {"1.0alpha1", "==", "1.0a1"},
      {"1.0C1", "==", "1.0rc1"},
      {"1.0.post1.dev0", "<", "1.0.post1"},
      {"1.0+abc.5", "<", "1.0+abc.10"},
      {"1.0+5", ">", "1.0+abc"},
      {" 1.0 ", "==", "1.0"},
      {"1.0b2", "<", "1.0rc1"},
      {"1.0rc1", "<", "1.0"},
      {"0.1.0", "<", "0.2.0"},
      {"1.0a", "==", "1.0a0"},
      {"1.0.dev1", ">", "1.0.dev0"},
      {"1.0", "<", "1.0.post0.dev0"},
  };
  for (const auto& c : cases) {
    Version a = Version::parse(c.a), b = Version::parse(c.b);
    std::string op = c.op;
    if (op == "==") EXPECT_TRUE(a == b) << c.a << op << c.b;
    if (op == "<") EXPECT_TRUE(a < b) << c.a << op << c.b;
    if (op == ">") EXPECT_TRUE(a > b) << c.a << op << c.b;
  }
}

TEST(Version, Invalid) {
  for (const char* bad : {"not-a-version", "", "1..0", "latest", "1.0+"}) {
    EXPECT_FALSE(Version::try_parse(bad).has_value()) << bad;
    try {
      Version::parse(bad);
      // Reached only if parse returned; the failure is recorded without leaving the loop, so later
      // texts are still tried.
      ADD_FAILURE() << bad;
    } catch (const velkor::platform::runtime::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid version: '") + bad + "'");
    }
  }
}

}  // namespace
