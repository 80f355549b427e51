#pragma once
// The goal record of one goal, the records it holds, and the goal directive grammar.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor/core/enums.hpp"

namespace velkor::env {

// The goal directives as (name, pattern) pairs, in the order of the directive grammar. Each pattern
// matches one whole directive as written (no surrounding white space); they are matched
// case-insensitively. The flags' look-ahead keeps "#testing" and "#commit-msg" in the goal text
// (flag recognition itself is looser); an argument pattern also takes "#file()".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> DIRECTIVE_REGEX{{
    {"full-auto", R"re(#full-auto(?![\w-]))re"},
    {"clarify", R"re(#clarify(?![\w-]))re"},
    {"no-clarify", R"re(#no-clarify(?![\w-]))re"},
    {"yolo", R"re(#yolo(?![\w-]))re"},
    {"thinking", R"re(#thinking\([^)]*\))re"},
    {"llm-family", R"re(#llm-family\([^)]*\))re"},
    {"commit", R"re(#commit(?![\w-]))re"},
    {"no-commit", R"re(#no-commit(?![\w-]))re"},
    {"test", R"re(#test(?![\w-]))re"},
    {"no-test", R"re(#no-test(?![\w-]))re"},
    {"build", R"re(#build(?![\w-]))re"},
    {"no-build", R"re(#no-build(?![\w-]))re"},
    {"verbose", R"re(#verbose(?![\w-]))re"},
    {"file", R"re(#file\([^)]*\))re"},
    {"focus", R"re(#focus\([^)]*\))re"},
    {"file-focus", R"re(#file-focus\([^)]*\))re"},
    {"ignore", R"re(#ignore\([^)]*\))re"},
}};

// How a check stage's worker (the tests, the lint check, the build) left its check.
struct CheckResult {
  enum class State { NOT_RUN, PASSED, FAILED };
  State state = State::NOT_RUN;
  // FAILED: what still fails (the failing tests, the files with lint errors, the build's last
  // lines, or why the check or its repair could not run), for the goal's outcome line.
  std::string last_result;
  static CheckResult passed() { return {State::PASSED, {}}; }
  static CheckResult failed(std::string last_result) {
    return {State::FAILED, std::move(last_result)};
  }
  bool operator==(const CheckResult&) const = default;
};

// A check that ran in a goal and did not pass in the end: its name ("tests", "lint", "build")
// and its last result; JSON form {"check", "last_result"}.
struct FailedCheck {
  std::string check;
  std::string last_result;
  bool operator==(const FailedCheck&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FailedCheck& failed);

// One answered clarifying question; JSON form {"question", "answer"} in that order.
struct ClarificationEntry {
  std::string question;
  std::string answer;
  bool operator==(const ClarificationEntry&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ClarificationEntry& entry);

// The user's own choices from the goal text, copied when the record is published; later changes of
// the record's `files` leave them alone.
struct UserLists {
  std::vector<std::string> files;
  std::vector<std::string> focus;
  std::vector<std::string> ignore;
  bool operator==(const UserLists&) const = default;
};
// {"files": [...], "focus": [...], "ignore": [...]}.
void to_json(nlohmann::ordered_json& j, const UserLists& lists);

// The goal record of one goal. The goal pipeline builds a new one per goal and publishes it with
// App::set_issue; it is never copied. Worker threads (the file tools, checkpoint creation) reach
// it, so the two fields they write (`modified_files`, `checkpoint_id`) sit behind the record's own
// locks. `verbose` is written only before the record is published, so any thread may read it.
// Every other field belongs to the loop thread.
class GoalRecord {
 public:
  using ClarificationEntry = env::ClarificationEntry;
  using UserLists = env::UserLists;

  GoalRecord() = default;
  GoalRecord(const GoalRecord&) = delete;
  GoalRecord& operator=(const GoalRecord&) = delete;

  // ---- set when the record is composed, in this order ----
  // The goal text with every directive removed.
  std::string goal;
  // Relative paths of the files to change: the user's file patterns resolved at composition, then
  // the stages' selection.
  std::vector<std::string> files;
  std::vector<std::string> focus{"**"};
  std::vector<std::string> ignore;
  // (modified_files: the accessors below.)
  // The code-writing reply's change records, exactly as the model gave them (a JSON array of
  // {"filepath", "deleted", "explanation"}); read them through the delta readers below.
  nlohmann::ordered_json deltas = nlohmann::ordered_json::array();
  // #full-auto: no prompts (clarification skipped, proposal accepted); open_shell refuses what the
  // policy refuses instead of asking.
  bool full_auto = false;
  bool clarify = false;
  bool no_clarify = false;
  bool commit = false;
  bool no_commit = false;
  // #yolo: open_shell runs every command unasked (also set by its (Y) answer).
  bool yolo = false;
  enums::ThinkingLevel thinking = enums::ThinkingLevel::DEFAULT;
  std::optional<enums::LlmFamily> llm_family;
  // #verbose: extra progress lines.
  bool verbose = false;
  // Every directive as written in the goal text, in order, duplicates kept.
  std::vector<std::string> directives;
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;

  // ---- absent until their first writer sets them ----
  std::optional<UserLists> user_lists;
  std::optional<std::vector<ClarificationEntry>> clarification;
  std::optional<std::string> clarified_goal;
  // The accepted proposal's Markdown.
  std::optional<std::string> proposal;
  // The accepted proposal's estimate in hours, the decoded JSON number as the reply gave it.
  std::optional<nlohmann::ordered_json> dev_time;

  // ---- written by the test, lint and build stages (loop thread) ----
  // The checks whose configured commands the user declined for this goal (the check's name, the
  // line that said so), asked before the goal's first model call; their stages do not run.
  std::vector<std::pair<std::string, std::string>> declined_checks;
  // The checks that ran and did not pass in the end, in stage order. A goal with any is not a
  // success.
  std::vector<FailedCheck> failed_checks;
  // The modified files that a check stage's tools changed first (path as the tools gave it, the
  // check's name), in the order they were changed; the commit stage explains them by it.
  std::vector<std::pair<std::string, std::string>> check_changes;

  // ---- written by the code-writing stage (loop thread) ----
  // The change records of the code-writing reply that no file tool made (the path as listed, why
  // not), in list order. A goal with any is not a success, and is not committed.
  std::vector<std::pair<std::string, std::string>> unmade_changes;

  // The current checkpoint; nullopt when there is none.
  std::optional<std::string> checkpoint_id() const {
    std::lock_guard lock(checkpoint_mutex_);
    return checkpoint_id_;
  }
  void set_checkpoint_id(std::string id) {
    std::lock_guard lock(checkpoint_mutex_);
    checkpoint_id_ = std::move(id);
  }

  // The paths the file tools changed, as the models gave them: insertion order, no duplicates.
  // Worker threads add to it; a read returns a copy.
  std::vector<std::string> modified_files() const {
    std::lock_guard lock(modified_mutex_);
    return modified_files_;
  }
  void add_modified_file(std::string path) {
    std::lock_guard lock(modified_mutex_);
    for (const auto& p : modified_files_)
      if (p == path) return;
    modified_files_.push_back(std::move(path));
  }

  // How the file tools' last change of `path` ended: true when it was made, false when it failed;
  // nullopt when no tool changed it. Paths are compared lexically normalised ("./a" is "a"), as
  // the tools and the change records give them. Worker threads note changes.
  std::optional<bool> last_change_made(const std::string& path) const;
  void note_change(const std::string& path, bool made);

  // The whole record in field order (logs and tests); absent optional fields are left out.
  nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex checkpoint_mutex_;
  std::optional<std::string> checkpoint_id_;
  mutable std::mutex modified_mutex_;
  std::vector<std::string> modified_files_;
  std::map<std::string, bool> last_changes_;
};

// One change record of a record's `deltas`, read key by key: a missing key raises KeyError with
// the key in single quotes ('filepath'); a key of the wrong JSON type raises ValueError "Invalid
// '<key>' in the goal record's deltas". `deleted` is a truth test.
std::string delta_filepath(const nlohmann::ordered_json& delta);
bool delta_deleted(const nlohmann::ordered_json& delta);
std::string delta_explanation(const nlohmann::ordered_json& delta);

// Checks a handle of the goal record read earlier; RuntimeError "The application holds no goal
// record" when it is null.
GoalRecord& require_issue(const std::shared_ptr<GoalRecord>& record);

}  // namespace velkor::env
