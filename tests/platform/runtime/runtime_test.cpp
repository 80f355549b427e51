#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

using namespace velkor::platform::runtime;

TEST(Smoke, TaskJoin) {
  int v = run_until_complete([]() -> Async<int> {
    auto t = spawn([]() -> Async<int> { co_return 42; }());
    co_return co_await t.join();
  }());
  EXPECT_EQ(v, 42);
}
