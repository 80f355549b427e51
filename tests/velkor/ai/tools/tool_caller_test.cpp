#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/cancel.hpp"
#include "support/fake_app.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace ts = velkor::ai::tools::tool_support;
using ts::Json;
using velkor::env::TOOL_OUTPUT_CHAR_LIMIT;

// The application the tools are handed; these tools never look at it.
velkor::env::App& app() {
  static velkor::testing::FakeApp fake;
  return fake;
}

ts::ToolDescriptor sync_tool(std::string name, std::vector<ts::ToolParameter> params,
                             ts::SyncTool fn) {
  return {std::move(name), std::move(params), std::move(fn)};
}

ts::ToolDescriptor returning(std::string text) {
  return sync_tool("echo", {}, [text](velkor::env::App&, const Json&) { return text; });
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string NOTICE = "Tool output is over " + std::to_string(TOOL_OUTPUT_CHAR_LIMIT) +
                           " characters, modify your request to reduce the output length.";

TEST(ToolCaller, OutputLimitCountsCodePoints) {
  const std::string at_limit = repeat("\xc3\xa9", TOOL_OUTPUT_CHAR_LIMIT);  // two bytes each
  EXPECT_EQ(rt::run_until_complete(ts::tool_caller(app(), returning(at_limit), Json::object())),
            at_limit);
  EXPECT_EQ(
      rt::run_until_complete(ts::tool_caller(app(), returning(at_limit + "x"), Json::object())),
      NOTICE);
  const std::string ascii = repeat("a", TOOL_OUTPUT_CHAR_LIMIT + 1);
  EXPECT_EQ(rt::run_until_complete(ts::tool_caller(app(), returning(ascii), Json::object())),
            NOTICE);
}

TEST(ToolCaller, BindingErrorsAreWordedAsTheModelsKnowThem) {
  auto noop = [](velkor::env::App&, const Json&) { return std::string("ok"); };
  const auto view = sync_tool(
      "view_file", {{"filepath", true}, {"start_line", false}, {"end_line", false}}, noop);
  const auto save = sync_tool("save_file", {{"filepath", true}, {"contents", true}}, noop);
  const auto replace =
      sync_tool("pattern_replace",
                {{"filepath", true}, {"regex_pattern", true}, {"replace_string", true}}, noop);
  struct Row {
    const ts::ToolDescriptor* tool;
    const char* args;
    std::string error;  // empty: the call succeeds
  };
  const std::vector<Row> rows = {
      {&view, "[]", "view_file() argument after ** must be a mapping, not list"},
      {&view, "\"a\"", "view_file() argument after ** must be a mapping, not str"},
      {&view, "1", "view_file() argument after ** must be a mapping, not int"},
      {&view, "1.5", "view_file() argument after ** must be a mapping, not float"},
      {&view, "true", "view_file() argument after ** must be a mapping, not bool"},
      {&view, "null", "view_file() argument after ** must be a mapping, not NoneType"},
      {&view, R"({"filepath": "a", "bogus": 1, "other": 2})",
       "view_file() got an unexpected keyword argument 'bogus'"},
      {&save, R"({"other": 2})", "save_file() got an unexpected keyword argument 'other'"},
      {&view, "{}", "view_file() missing 1 required positional argument: 'filepath'"},
      {&save, "{}",
       "save_file() missing 2 required positional arguments: 'filepath' and 'contents'"},
      {&replace, R"({"regex_pattern": "x"})",
       "pattern_replace() missing 2 required positional arguments: 'filepath' and "
       "'replace_string'"},
      {&replace, "{}",
       "pattern_replace() missing 3 required positional arguments: 'filepath', 'regex_pattern', "
       "and 'replace_string'"},
      {&view, R"({"filepath": "a", "end_line": 3})", ""},
  };
  for (const auto& r : rows) {
    try {
      const auto result =
          rt::run_until_complete(ts::tool_caller(app(), *r.tool, Json::parse(r.args)));
      EXPECT_TRUE(r.error.empty()) << r.args;
      EXPECT_EQ(result, "ok");
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), r.error) << r.args;
    }
  }
}

TEST(ToolCaller, ToolReceivesTheBoundArgumentsAndItsErrorsPassUnchanged) {
  const auto tool =
      sync_tool("t", {{"a", true}}, [](velkor::env::App&, const Json& args) -> std::string {
        if (args["a"] == 0) throw rt::KeyError("'boom'");
        return args.dump();
      });
  EXPECT_EQ(rt::run_until_complete(ts::tool_caller(app(), tool, Json::parse(R"({"a": [1, "x"]})"))),
            R"({"a":[1,"x"]})");
  try {
    rt::run_until_complete(ts::tool_caller(app(), tool, Json::parse(R"({"a": 0})")));
    FAIL() << "expected KeyError";
  } catch (const rt::KeyError& e) {
    EXPECT_STREQ(e.what(), "'boom'");
  }
}

TEST(ToolCaller, AsyncToolRunsOnTheLoop) {
  ts::ToolDescriptor tool{
      "a", {{"x", true}}, ts::AsyncTool([](velkor::env::App&, Json args) -> rt::Async<std::string> {
        co_await rt::sleep(0.001);
        co_return (rt::on_loop_thread() ? "loop:" : "elsewhere:") + args["x"].get<std::string>();
      })};
  EXPECT_EQ(rt::run_until_complete(ts::tool_caller(app(), tool, Json::parse(R"({"x": "y"})"))),
            "loop:y");
}

TEST(ToolCaller, SyncToolRunsOffTheLoopWhileTimersFire) {
  // The tool waits (up to a minute) for five ticks of a timer on the loop: they come only when
  // the loop is free while the tool runs, whatever the machine's speed.
  auto on_loop = std::make_shared<std::atomic<bool>>(true);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  const auto tool = sync_tool("slow", {}, [on_loop, ticks](velkor::env::App&, const Json&) {
    *on_loop = rt::on_loop_thread();
    for (int i = 0; i < 60000 && *ticks < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string("done");
  });
  rt::run_until_complete([](ts::ToolDescriptor tool, std::shared_ptr<std::atomic<bool>> on_loop,
                            std::shared_ptr<std::atomic<int>> ticks) -> rt::Async<void> {
    auto ticker = rt::spawn([](std::shared_ptr<std::atomic<int>> ticks) -> rt::Async<void> {
      while (true) {
        co_await rt::sleep(0.01);
        ++*ticks;
      }
    }(ticks));
    const auto result = co_await ts::tool_caller(app(), tool, Json::object());
    ticker.cancel();
    EXPECT_EQ(result, "done");
    EXPECT_FALSE(*on_loop);
    EXPECT_GE(*ticks, 5);
  }(tool, on_loop, ticks));
}

TEST(ToolCaller, CancellingWaitsForTheSyncToolToEnd) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto tool = sync_tool("slow", {}, [finished](velkor::env::App&, const Json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *finished = true;
    return std::string("late");
  });
  rt::run_until_complete(
      [](ts::ToolDescriptor tool, std::shared_ptr<std::atomic<bool>> finished) -> rt::Async<void> {
        auto task = rt::spawn(ts::tool_caller(app(), tool, Json::object()));
        co_await rt::sleep(0.05);
        task.cancel();
        const bool cancelled = co_await velkor::testing::ends_cancelled(task);
        EXPECT_TRUE(cancelled);
        EXPECT_TRUE(*finished) << "Cancelled came before the tool had ended";
      }(tool, finished));
}

}  // namespace
