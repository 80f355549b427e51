/*
 * Turns a flat list of paths into a nested tree, so tests can state a codebase without touching
 * the disk. Each path is walked from the root, reusing folders that exist and adding those that
 * don't, with its last segment as a file. Sorting waits until every path is in, so the order of
 * the input does not matter. For example, README.md and src/util.py give src first and README.md
 * second.
 */
#pragma once
// A codebase tree built from relative file paths, in the scan's order (folders first, then files,
// each sorted by lower-cased name).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "velkor/core/codebase_types.hpp"

namespace velkor::testing {

inline env::CodebaseTree tree_of(const std::vector<std::string>& paths) {
  using env::CodebaseNode;
  CodebaseNode root{"", CodebaseNode::Kind::DIRECTORY, {}, "", 0};
  for (const auto& path : paths) {
    CodebaseNode* at = &root;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      // For the last segment `slash` is npos, so the length is huge and substr stops at the end of
      // the path.
      const std::string name = path.substr(start, slash - start);
      const bool last = slash == std::string::npos;
      auto it = std::find_if(at->children.begin(), at->children.end(),
                             [&](const CodebaseNode& c) { return c.name == name; });
      if (it == at->children.end()) {
        at->children.push_back(
            last ? CodebaseNode{name, CodebaseNode::Kind::FILE, {}, "text/plain", 1}
                 : CodebaseNode{name, CodebaseNode::Kind::DIRECTORY, {}, "", 0});
        // push_back may have moved the children, so the iterator is taken again.
        it = at->children.end() - 1;
      }
      if (last) break;
      // This pointer stays valid during the walk, because only the children of the current node
      // grow, never those of a node above it.
      at = &*it;
      start = slash + 1;
    }
  }
  const auto lower = [](std::string s) {
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A lambda can't name itself, so it receives itself as `self` to recurse.
  const auto sort = [&](auto& self, CodebaseNode& node) -> void {
    std::sort(node.children.begin(), node.children.end(),
              [&](const CodebaseNode& a, const CodebaseNode& b) {
                if (a.is_directory() != b.is_directory()) return a.is_directory();
                return lower(a.name) < lower(b.name);
              });
    for (auto& c : node.children) self(self, c);
  };
  sort(sort, root);
  return std::make_shared<const CodebaseNode>(std::move(root));
}

}  // namespace velkor::testing
