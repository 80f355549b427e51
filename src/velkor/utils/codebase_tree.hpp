#pragma once
// Walking the codebase tree.

#include <string>
#include <string_view>
#include <vector>

#include "velkor/core/codebase_types.hpp"

namespace velkor::utils {

// "dir/name", or `name` at the top ("" as `dir`).
std::string join_rel(std::string_view dir, std::string_view name);
// One node of a walk: the node and the relative path of the directory that holds it.
struct TreeItem {
  const env::CodebaseNode* node;
  std::string path;
  std::string rel_path() const { return join_rel(path, node->name); }
};
// Every node below the root, in pre-order; nothing for a null tree.
std::vector<TreeItem> iterate_tree(const env::CodebaseNode* tree);
inline std::vector<TreeItem> iterate_tree(const env::CodebaseTree& tree) {
  return iterate_tree(tree.get());
}
// The relative paths of the file nodes, in walk order.
std::vector<std::string> get_all_files(const env::CodebaseNode* tree);
inline std::vector<std::string> get_all_files(const env::CodebaseTree& tree) {
  return get_all_files(tree.get());
}
// One line per node below the root, in walk order: prefix, "├── " or "└── ", the name ("/"
// after a directory). Control characters of names show as \n, \r, \t or \xNN.
std::vector<std::string> build_tree(const env::CodebaseNode* tree);
inline std::vector<std::string> build_tree(const env::CodebaseTree& tree) {
  return build_tree(tree.get());
}
// Text content: text/*, the textual application/ types, and every +json or +xml suffix.
bool is_text_mime(std::string_view mime);

}  // namespace velkor::utils
