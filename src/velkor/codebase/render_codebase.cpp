/*
 * Turns the scanned file tree and the stored summaries into one Markdown text. `render_codebase`
 * collects the text as pieces: the drawn tree, then one line for each summarised path that the
 * patterns admit, then full sections for the targets, which `build_summaries_string` assembles
 * from the summary, dependency and function helpers. Pieces are joined with single line breaks, so
 * a piece that itself starts with a break gets a blank line above it. The JSON records are read
 * leniently: a missing, null or blank value gives a placeholder text or is dropped.
 */
#include "velkor/codebase/render_codebase.hpp"

#include <algorithm>
#include <set>

#include "platform/text/text.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::render_codebase {
namespace {

namespace text = platform::text;
using Json = nlohmann::ordered_json;

// Present, non-empty and not only white space.
bool has_text(const std::string& s) {
  return !s.empty() && !text::isspace(s);
}

// The value's text form as Python's str() gives it for a text; other values as JSON.
std::string as_text(const Json& v) {
  // A string is taken raw because `dump()` would wrap it in quotes and escape it; a number such as
  // 12 comes out as "12".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Null means that `obj` is not an object or lacks the key. A key holding JSON null still gives a
// pointer, so callers test `is_null()` as well. The pointer leads into `obj` and is valid only
// while that lives unchanged.
const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The "File Summary" piece of one entry.
void add_summary(std::vector<std::string>& pieces, const Json& data) {
  const Json* summary = field(data, "summary");
  std::string summary_text = summary != nullptr && !summary->is_null() ? as_text(*summary) : "";
  if (has_text(summary_text)) {
    pieces.push_back("\n**File Summary**:");
    pieces.push_back(summary_text);
  } else {
    pieces.push_back("\n**File Summary**: Not provided.");
  }
}

// The "Dependencies" pieces: one line each, blanks left out.
void add_dependencies(std::vector<std::string>& pieces, const Json& data) {
  const Json* deps = field(data, "dependencies");
  // A missing, empty or non-array value gets "None listed.", while an array with nothing usable
  // gets "None specified.": ["os", null, " "] yields the single line "  - os", and [null, " "]
  // yields the latter placeholder.
  if (deps != nullptr && deps->is_array() && !deps->empty()) {
    pieces.push_back("\n**Dependencies**:");
    std::vector<std::string> kept;
    for (const auto& d : *deps) {
      if (d.is_null()) continue;
      std::string s = as_text(d);
      if (has_text(s)) kept.push_back(std::move(s));
    }
    if (kept.empty())
      pieces.push_back("  None specified.");
    else
      for (const auto& d : kept) pieces.push_back("  - " + d);
  } else {
    pieces.push_back("\n**Dependencies**: None listed.");
  }
}

// The "Functions" pieces: each named function with its summary, unnamed ones left out.
void add_functions(std::vector<std::string>& pieces, const Json& data) {
  const Json* functions = field(data, "functions");
  if (functions != nullptr && functions->is_array() && !functions->empty()) {
    pieces.push_back("\n**Functions:**");
    std::vector<std::string> kept;
    for (const auto& f : *functions) {
      // An element that is not an object is skipped here too, since `field` returns null for it.
      const Json* name = field(f, "name");
      if (name == nullptr || name->is_null()) continue;
      std::string name_text = as_text(*name);
      if (name_text.empty()) continue;
      const Json* fs = field(f, "summary");
      std::string fs_text = fs != nullptr && !fs->is_null() ? as_text(*fs) : "";
      if (!has_text(fs_text)) fs_text = "No summary provided.";
      kept.push_back("  - **" + name_text + "**: " + fs_text);
    }
    if (kept.empty())
      pieces.push_back("  None listed or all unnamed.");
    else
      for (auto& k : kept) pieces.push_back(std::move(k));
  } else {
    pieces.push_back("\n**Functions:** None listed.");
  }
}

}  // namespace

namespace detail {

std::string build_structure_string(const env::CodebaseNode* dir_structure) {
  std::vector<std::string> lines{"# Codebase File Structure"};
  for (auto& l : utils::build_tree(dir_structure)) lines.push_back(std::move(l));
  return text::join(lines, "\n");
}

std::string build_summaries_string(
    const std::vector<std::pair<std::string, env::SummaryEntry>>& subset) {
  // Pointers are sorted instead of the pairs, so no entry is copied; they stay valid because
  // `subset` is not changed here.
  std::vector<const std::pair<std::string, env::SummaryEntry>*> order;
  for (const auto& item : subset) order.push_back(&item);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::string> pieces;
  for (const auto* item : order) {
    const std::string& path = item->first;
    const env::SummaryEntry& entry = item->second;
    // `data` below refers into `record`, so `record` has to stay in scope for the whole iteration.
    const auto record = entry.data();
    if (entry.empty() || !record) {
      pieces.push_back("\n## " + path + "\nNo summary data available.");
      continue;
    }
    const Json& data = *record;
    pieces.push_back("\n## " + path);

    add_summary(pieces, data);
    add_dependencies(pieces, data);
    add_functions(pieces, data);

    const Json* num_lines = field(data, "num_lines");
    if (num_lines != nullptr && !num_lines->is_null())
      pieces.push_back("\n**Num Lines**: " + as_text(*num_lines));
    // The empty piece adds one more line break after a full entry, so two blank lines come before
    // the next heading; an entry without data is followed by one.
    pieces.push_back("");
  }
  std::string out = text::join(pieces, "\n");
  // Every heading piece starts with a line break, which would leave a blank line at the top. Only
  // the leading breaks are cut, and an empty `subset` gives an empty string.
  std::size_t start = out.find_first_not_of('\n');
  return start == std::string::npos ? std::string() : out.substr(start);
}

}  // namespace detail

std::string render_codebase(const env::CodebaseNode* dir_structure,
                            const env::SummariesMap& summaries,
                            std::optional<std::vector<std::string>> target_files,
                            std::optional<std::vector<std::string>> focus,
                            std::optional<std::vector<std::string>> ignore) {
  const std::vector<std::string> targets = target_files.value_or(std::vector<std::string>{});
  const std::vector<std::string> focus_list = focus.value_or(std::vector<std::string>{"**"});
  std::vector<std::string> excluded;
  {
    // One `seen` set serves both loops, so each pattern is kept once, at its first place: targets
    // {a, b, a} with ignore {b, c} give {a, b, c}. Targets are excluded from the short list
    // because they get a detailed section instead.
    std::set<std::string> seen;
    for (const auto& t : targets)
      if (seen.insert(t).second) excluded.push_back(t);
    for (const auto& i : ignore.value_or(std::vector<std::string>{}))
      if (seen.insert(i).second) excluded.push_back(i);
  }
  // Compiled once per call; a plain target path matches exactly that file.
  const utils::PathPatterns focus_patterns(focus_list);
  const utils::PathPatterns excluded_patterns(excluded);

  std::vector<std::string> pieces{detail::build_structure_string(dir_structure),
                                  "\n# Short File Summaries"};
  // The mapping is ordered by key in byte order, which is code-point order for UTF-8.
  for (const auto& [path, entry] : summaries) {
    // A path needs to match the focus and miss the exclusions to be listed. Neither test is
    // applied to the detailed section, so a target outside the focus is still described there.
    if (!utils::should_include(path, focus_patterns)) continue;
    if (utils::should_ignore(path, excluded_patterns)) continue;
    std::string short_summary;
    if (const auto record = entry.data()) {
      // `s` points into `record`, which ends with this block, so the text is copied out before
      // then.
      const Json* s = field(*record, "short_summary");
      if (s != nullptr && !s->is_null()) short_summary = as_text(*s);
    }
    if (!has_text(short_summary)) short_summary = "No short summary available";
    pieces.push_back("- `" + path + "`: " + short_summary);
  }

  if (!targets.empty()) {
    pieces.push_back("\n# Detailed File Summaries");
    std::vector<std::pair<std::string, env::SummaryEntry>> subset;
    std::set<std::string> seen;
    for (const auto& t : targets) {
      // `build_summaries_string` sorts but does not remove duplicates, so a target named twice has
      // to be dropped here or its section would appear twice.
      if (!seen.insert(t).second) continue;
      auto it = summaries.find(t);
      // A target without a stored summary is passed on with a default entry, so its path still
      // gets a heading.
      subset.emplace_back(t, it == summaries.end() ? env::SummaryEntry{} : it->second);
    }
    pieces.push_back(detail::build_summaries_string(subset));
  }
  return text::join(pieces, "\n");
}

}  // namespace velkor::render_codebase
