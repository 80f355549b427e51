/*
 * Checks how files are batched, cut into windows, put into prompts and sent to the model, and what
 * comes back when reading or answering fails. The batching, prompt and window tests call plain
 * functions and compare their values. The request tests write files into a temporary project, set
 * the double's `answer`, drive the coroutine through `run`, then inspect the result, the recorded
 * calls and the captured log. Calls and log both build up within a test, so a test that checks
 * several cases clears the calls between them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/summarise_codebase.hpp"

namespace velkor::summarise_codebase {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using testing::ModelDouble;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// Reads the expected text in binary, so line endings and trailing blanks count. Without
// VELKOR_SOURCE_DIR the path starts at the working folder. A file that cannot be opened gives an
// empty string, which shows up as a failed comparison and not as a read error.
std::string golden(const std::string& name) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tests/velkor/golden/codebase/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// Keeps the group boundaries and the order but drops the paths, so a grouping can be compared with
// nested lists of numbers.
std::vector<std::vector<std::int64_t>> counts(const std::vector<FileGroup>& groups) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& r : g) out.back().push_back(r.tokens);
  }
  return out;
}

FileGroup records(const std::vector<std::int64_t>& tokens) {
  FileGroup out;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    out.push_back({"f" + std::to_string(i), tokens[i]});
  return out;
}

using Counts = std::vector<std::vector<std::int64_t>>;

TEST(GroupFiles, Batches) {
  // The limit is 100 and inclusive: 40 + 60 stays together, 40 + 61 = 101 splits. A file above the
  // limit is neither dropped nor cut but gets a group of its own, so 20 after 150 starts a new
  // one. Files of 0 tokens still fit into a full group, and no files give no groups, not one empty
  // group.
  const std::vector<std::pair<std::vector<std::int64_t>, Counts>> cases = {
      {{}, {}},
      {{40, 60}, {{40, 60}}},
      {{40, 61}, {{40}, {61}}},
      {{30, 150, 20}, {{30}, {150}, {20}}},
      {{150, 20}, {{150}, {20}}},
      {{50, 100}, {{50}, {100}}},
      {{0, 100, 0}, {{0, 100, 0}}},
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ(counts(group_files(records(in), 100)), expected);
}

TEST(Prompts, GoldenTexts) {
  EXPECT_EQ(
      detail::group_prompt("src/a.py\n```\nprint(1)\n```\n\nREADME.md\n```\n# Title\n```\n\n"),
      golden("group_prompt.txt"));
  EXPECT_EQ(detail::file_prompt("src/a.py", "x = 1\n"), golden("file_prompt.txt"));
  EXPECT_EQ(detail::combining_prompt("big.txt", "one\n---\ntwo"), golden("combining_prompt.txt"));
  EXPECT_EQ(detail::window_prompt(2, 3, "big.txt", "window text"), golden("window_prompt.txt"));
}

TEST(Prompts, TheBatchInstructionsKeepTheirTrailingBlanks) {
  const std::string prompt = detail::group_prompt("");
  // The 8 is the length of the marker, so the block ends just after the marker's line. Were the
  // marker gone, `npos + 8` would wrap to 7 and the short block would fail the checks below.
  const std::string block = prompt.substr(0, prompt.find("```json\n") + 8);
  EXPECT_TRUE(block.starts_with("\nI require summaries"));
  int trailing = 0;
  for (const auto& line : platform::text::splitlines(block))
    if (line.ends_with(' ')) ++trailing;
  // The blanks at line ends are part of the prompt; an editor that strips them from the source
  // changes this count.
  EXPECT_EQ(trailing, 9);
  // The spelling is matched as it stands in the prompt, so changing it there fails here.
  EXPECT_TRUE(has(block, "succint summary"));
  EXPECT_TRUE(has(detail::combining_prompt("f", "s"), "    e.json, .bazelrc, etc."));
  EXPECT_TRUE(has(detail::window_prompt(1, 1, "f", "t"), "code.\n  \n  - If there"));
}

TEST(Windows, Table) {
  using W = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Windows are half-open token ranges, and the next one starts a tenth of the size before the
  // last one ends: size 100000 steps by 90000, size 10 by 9. The row stops at the first window
  // that reaches the total, so 190000 needs two and 190001 a third from 180000. A total of 0 still
  // gives one empty window.
  EXPECT_EQ(detail::windows(100000, 100000), (W{{0, 100000}}));
  EXPECT_EQ(detail::windows(100001, 100000), (W{{0, 100000}, {90000, 100001}}));
  EXPECT_EQ(detail::windows(190000, 100000), (W{{0, 100000}, {90000, 190000}}));
  EXPECT_EQ(detail::windows(190001, 100000), (W{{0, 100000}, {90000, 190000}, {180000, 190001}}));
  EXPECT_EQ(detail::windows(250000, 100000), (W{{0, 100000}, {90000, 190000}, {180000, 250000}}));
  EXPECT_EQ(detail::windows(0, 100000), (W{{0, 0}}));
  EXPECT_EQ(detail::windows(25, 10), (W{{0, 10}, {9, 19}, {18, 25}}));
}

// `root` is initialised from `project`, so `project` has to stay declared before it.
class Requests : public ::testing::Test {
 protected:
  TempProject project;
  LogCapture log;
  ModelDouble model;
  Semaphore semaphore{4};
  fs::path root = project.root();

  // The double answers only while `guard` lives, so requests have to be driven through here. The
  // time limit turns a hang into a failure, and exceptions from the coroutine pass through to the
  // test.
  template <typename T>
  T run(rt::Async<T> aw) {
    auto guard = model.install();
    return rt::run_until_complete(rt::wait_for(std::move(aw), 60.0));
  }
};

TEST_F(Requests, GroupContents) {
  TempProject::write(root / "a.txt", "  \n body \r\n\n");
  TempProject::write(root / "blank.txt", " \n\t\n");
  // Contents are stripped at both ends. A blank file keeps its entry with an empty body, while an
  // unreadable one is logged and left out without stopping the rest.
  const std::string text =
      get_file_group_contents({{"a.txt", 1}, {"missing.txt", 1}, {"", 0}, {"blank.txt", 1}});
  EXPECT_EQ(text, "a.txt\n```\nbody\n```\n\nblank.txt\n```\n\n```\n\n");
  EXPECT_TRUE(has(log.text(), "[ERROR] Error reading file " + (root / "missing.txt").string() +
                                  " in get_file_group_contents: [Errno 2] No such file or "
                                  "directory: '" +
                                  (root / "missing.txt").string() + "'\n"));
  // The empty path resolves to the project folder itself, hence the directory error.
  EXPECT_TRUE(has(log.text(), "[ERROR] Error reading file " + root.string() +
                                  " in get_file_group_contents: [Errno 21] Is a directory"));
  EXPECT_EQ(get_file_group_contents({}), "");
}

TEST_F(Requests, GroupSendsOneStructuredRequest) {
  TempProject::write(root / "a.txt", "A");
  model.answer = testing::answer_all;
  auto replies = run(summarise_group({{"a.txt", 1}}, semaphore));
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].format, "Summaries");
  EXPECT_EQ(model.calls[0].models, ai::llm::get_llm_models(enums::LlmPurpose::SUMMARIES).size());
  EXPECT_EQ(model.calls[0].prompt, detail::group_prompt("a.txt\n```\nA\n```\n\n"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["filepath"], "a.txt");
  EXPECT_TRUE(run(summarise_group({}, semaphore)).empty());
  EXPECT_EQ(model.calls.size(), 1u) << "an empty batch asks nothing";
}

TEST_F(Requests, SingleFile) {
  TempProject::write(root / "empty.txt", "");
  // The reply names another path on purpose: the result must carry the path that was asked for,
  // while the extra field `x` passes through unchanged.
  model.answer = [](const ModelDouble::Call&) {
    return std::vector<Json>{Json{{"summary", "s"}, {"filepath", "/abs/elsewhere"}, {"x", 1}}};
  };
  auto result = run(summarise_file("empty.txt", semaphore));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], (Json{{"summary", "s"}, {"filepath", "empty.txt"}, {"x", 1}}));
  EXPECT_EQ(model.calls[0].format, "FileSummaryModel");
  EXPECT_EQ(model.calls[0].prompt, detail::file_prompt("empty.txt", ""));

  EXPECT_TRUE(run(summarise_file("missing.txt", semaphore)).empty());
  EXPECT_TRUE(has(log.text(), "[ERROR] File not found during summarization: " +
                                  (root / "missing.txt").string() + "\n"));
  // An empty file was still sent to the model; the missing one added no request.
  EXPECT_EQ(model.calls.size(), 1u);

  model.answer = [](const ModelDouble::Call&) { return std::vector<Json>{}; };
  try {
    run(summarise_file("empty.txt", semaphore));
    FAIL() << "an empty reply list must raise";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "list index out of range");
  }
}

TEST_F(Requests, ChunkCases) {
  // Ten windows' worth of text at a small window size, straight through get_chunk_summaries.
  std::string contents;
  for (int i = 0; i < 60; ++i) contents += "word" + std::to_string(i) + " ";
  const auto total = static_cast<std::int64_t>(
      platform::tokens::encoding_for_model(FILE_TOKEN_MODEL).encode(contents).size());
  // A third of the tokens, rounded up, plus 5 to make up for the overlaps. With 165 tokens the
  // size is 60, giving 0-60, 54-114 and 108-165; a bare 55 would cover only about 154 and need a
  // fourth window.
  const std::int64_t chunk = (total + 2) / 3 + 5;  // three windows
  ASSERT_EQ(detail::windows(total, chunk).size(), 3u);

  // Window 2 of 3 failing: the combination holds windows 1 and 3.
  model.answer = [](const ModelDouble::Call& call) -> std::vector<Json> {
    // The format tells the requests apart: the combining one asks for FileSummaryModel, the window
    // ones for no format and get a plain text back.
    if (call.format == "FileSummaryModel") return {Json{{"summary", "combined"}}};
    if (has(call.prompt, "chunk 2 of 3")) throw rt::RuntimeError("window failed");
    return {Json(has(call.prompt, "chunk 1 of 3") ? "first" : "third")};
  };
  auto result = run(summarise_in_chunks("big.txt", contents, chunk, semaphore));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["filepath"], "big.txt");
  // The combining request comes last, and the surviving summaries keep their window order with no
  // gap for the failed one.
  EXPECT_EQ(model.calls.back().prompt, detail::combining_prompt("big.txt", "first\n---\nthird"));
  EXPECT_TRUE(has(log.text(),
                  "[ERROR] Failed to get summary for chunk 2/3 of file big.txt: window failed\n"));

  // An empty reply for a window.
  model.calls.clear();
  model.answer = [](const ModelDouble::Call& call) -> std::vector<Json> {
    if (has(call.prompt, "chunk 3 of 3")) return {};
    return {Json("ok")};
  };
  // An empty reply is dropped like a failure but logged as a warning, so the list can be shorter
  // than the number of windows.
  EXPECT_EQ(run(get_chunk_summaries("big.txt", contents, chunk, semaphore)),
            (std::vector<std::string>{"ok", "ok"}));
  EXPECT_TRUE(has(log.text(),
                  "[WARNING] Unexpected response structure for chunk 3/3 of file big.txt: []\n"));

  // Every window failing: no combining request.
  model.calls.clear();
  model.answer = [](const ModelDouble::Call&) -> std::vector<Json> {
    throw rt::RuntimeError("down");
  };
  EXPECT_TRUE(run(summarise_in_chunks("big.txt", contents, chunk, semaphore)).empty());
  // Calls that throw are recorded too: three windows, and a fourth call would be the combining
  // request.
  EXPECT_EQ(model.calls.size(), 3u);
  EXPECT_TRUE(has(log.text(), "[WARNING] No chunk summaries generated for large file: big.txt\n"));

  // Special-token text fails before any request.
  model.calls.clear();
  // The error comes from encoding the whole text, so it reaches the caller instead of being logged
  // and skipped as a failed window is.
  EXPECT_THROW(run(get_chunk_summaries("big.txt", "a <|endoftext|> b", chunk, semaphore)),
               rt::ValueError);
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(Requests, WindowPromptsCarryTheDecodedText) {
  model.answer = [](const ModelDouble::Call&) { return std::vector<Json>{Json("s")}; };
  const std::string contents = "alpha beta gamma delta epsilon zeta eta theta";
  const auto& encoding = platform::tokens::encoding_for_model(FILE_TOKEN_MODEL);
  const auto ids = encoding.encode(contents);
  // The small size of 4 cuts even this short sentence into several windows; the expected spans
  // come from the same token ids the prompts are checked against.
  const auto spans = detail::windows(static_cast<std::int64_t>(ids.size()), 4);
  run(get_chunk_summaries("f.txt", contents, 4, semaphore));
  ASSERT_EQ(model.calls.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::span<const platform::tokens::Rank> w(ids.data() + spans[i].first,
                                                    spans[i].second - spans[i].first);
    // Window numbers in the prompt start at 1. Calls are matched by index, so the requests have to
    // reach the double in window order.
    EXPECT_EQ(model.calls[i].prompt, detail::window_prompt(static_cast<std::int64_t>(i) + 1,
                                                           static_cast<std::int64_t>(spans.size()),
                                                           "f.txt", encoding.decode(w)));
    EXPECT_EQ(model.calls[i].format, "");
  }
}

}  // namespace
}  // namespace velkor::summarise_codebase
