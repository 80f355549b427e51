#pragma once
// The Markdown listing of the codebase for prompts: the file tree, a one-line summary per
// admitted file, and the full summaries of the targeted files. A pure function.

#include <optional>
#include <string>
#include <vector>

#include "velkor/core/codebase_types.hpp"

namespace velkor::render_codebase {

// `target_files` nullopt is empty, `focus` nullopt is ["**"] (an empty list stays empty), `ignore`
// nullopt is empty.
std::string render_codebase(const env::CodebaseNode* dir_structure,
                            const env::SummariesMap& summaries,
                            std::optional<std::vector<std::string>> target_files = std::nullopt,
                            std::optional<std::vector<std::string>> focus = std::nullopt,
                            std::optional<std::vector<std::string>> ignore = std::nullopt);
inline std::string render_codebase(
    const env::CodebaseTree& dir_structure, const env::SummariesMap& summaries,
    std::optional<std::vector<std::string>> target_files = std::nullopt,
    std::optional<std::vector<std::string>> focus = std::nullopt,
    std::optional<std::vector<std::string>> ignore = std::nullopt) {
  return render_codebase(dir_structure.get(), summaries, std::move(target_files), std::move(focus),
                         std::move(ignore));
}

namespace detail {
std::string build_structure_string(const env::CodebaseNode* dir_structure);
// `subset` in the order given; the body sorts its paths.
std::string build_summaries_string(
    const std::vector<std::pair<std::string, env::SummaryEntry>>& subset);
}  // namespace detail

}  // namespace velkor::render_codebase
