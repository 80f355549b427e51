// Walking and drawing the codebase tree, and which content types count as text.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "platform/text/text.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::utils {
namespace {

namespace text = platform::text;

// `path` is the directory being walked, so each item carries its parent's path and not its own.
// The items point into the tree: it must outlive the list, and its child vectors must not change
// while the list is in use.
void walk(const env::CodebaseNode& dir, const std::string& path, std::vector<TreeItem>& out) {
  for (const auto& child : dir.children) {
    out.push_back(TreeItem{&child, path});
    // The directory was pushed before its children are walked, which gives the pre-order that the
    // callers are promised.
    if (child.is_directory()) walk(child, join_rel(path, child.name), out);
  }
}

// Names may hold anything but "/" and NUL; the drawing promises lines without line breaks.
std::string displayable(std::string_view name) {
  std::string out;
  // Works on code points, not bytes: the range 0x80 to 0x9f below would otherwise also hit the
  // continuation bytes of ordinary UTF-8 letters.
  for (char32_t cp : text::decode_utf8(name)) {
    if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      // Escape (0x1b) becomes the four characters \x1b, so a name cannot send control sequences to
      // the terminal. The range up to 0x9f also covers 0x85, the next-line character. Eight bytes
      // hold the text and its NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      text::append_utf8(out, cp);
    }
  }
  return out;
}

// `prefix` holds the columns of the ancestors, and each level adds four characters to it. A
// directory src holding a.cpp, followed by a file x, gives "├── src/", "│   └── a.cpp" and "└──
// x".
void draw(const env::CodebaseNode& dir, const std::string& prefix, std::vector<std::string>& out) {
  const std::size_t n = dir.children.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& child = dir.children[i];
    const bool last = i + 1 == n;
    std::string line = prefix;
    line += last ? "└── " : "├── ";
    line += displayable(child.name);
    if (child.is_directory()) line += "/";
    out.push_back(std::move(line));
    // Below a last child the column stays blank, since no later sibling needs the vertical bar to
    // run on.
    if (child.is_directory()) draw(child, prefix + (last ? "    " : "│   "), out);
  }
}

}  // namespace

// An empty `dir` adds no slash, so paths at the top stay relative; a `dir` that already ends in
// "/" gets no second one ("a/" and "b" give "a/b").
std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::vector<TreeItem> iterate_tree(const env::CodebaseNode* tree) {
  std::vector<TreeItem> out;
  if (tree != nullptr) walk(*tree, "", out);
  return out;
}

std::vector<std::string> get_all_files(const env::CodebaseNode* tree) {
  std::vector<std::string> out;
  if (tree == nullptr) return out;
  // One path buffer for the whole walk: a list of 50,000 files is made at each count.
  std::string path;
  // A lambda cannot name itself in its own body, so it is handed itself as `self` to recurse.
  const auto files = [&](const auto& self, const env::CodebaseNode& dir) -> void {
    const std::size_t at = path.size();
    for (const auto& child : dir.children) {
      // Cuts off what the previous sibling appended. In src, `at` is 3: the buffer grows to
      // "src/a.cpp", is cut back to "src" and grows to "src/b.cpp".
      path.resize(at);
      // The same slash rule as join_rel; the two must agree, or these paths would differ from
      // TreeItem::rel_path for the same node.
      if (at > 0 && !path.ends_with('/')) path += '/';
      path += child.name;
      if (child.is_directory())
        self(self, child);
      else
        out.push_back(path);
    }
    path.resize(at);
  };
  files(files, *tree);
  return out;
}

std::vector<std::string> build_tree(const env::CodebaseNode* tree) {
  std::vector<std::string> out;
  if (tree != nullptr) draw(*tree, "", out);
  return out;
}

bool is_text_mime(std::string_view mime) {
  // Parameters are cut off and case is ignored: "Text/HTML; charset=utf-8" becomes "text/html".
  // Without a ";" find gives npos and substr keeps the whole text.
  const std::string m = text::lower(text::strip(mime.substr(0, mime.find(';'))));
  if (m.starts_with("text/")) return true;
  // The suffix counts under any main type, so image/svg+xml is text too.
  if (m.ends_with("+json") || m.ends_with("+xml")) return true;
  // Compared whole with the lowered type, so a new entry must be in lower case and without
  // parameters. A type that is not listed, such as application/octet-stream, is not text.
  static constexpr auto APPLICATION =
      std::to_array<std::string_view>({"application/json",
                                       "application/ld+json",
                                       "application/x-ndjson",
                                       "application/javascript",
                                       "application/x-javascript",
                                       "application/ecmascript",
                                       "application/typescript",
                                       "application/x-typescript",
                                       "application/xml",
                                       "application/x-sh",
                                       "application/x-shellscript",
                                       "application/x-csh",
                                       "application/toml",
                                       "application/x-toml",
                                       "application/yaml",
                                       "application/x-yaml",
                                       "application/sql",
                                       "application/x-sql",
                                       "application/x-python",
                                       "application/x-perl",
                                       "application/x-ruby",
                                       "application/x-php",
                                       "application/x-httpd-php",
                                       "application/x-tex",
                                       "application/x-latex",
                                       "application/graphql",
                                       "application/x-awk",
                                       "application/x-lua",
                                       "application/x-tcl",
                                       "application/x-rust",
                                       "application/x-go",
                                       "application/x-sed",
                                       "application/x-makefile",
                                       "application/x-diff",
                                       "application/x-patch",
                                       "application/x-subrip",
                                       "application/x-wine-extension-ini",
                                       "application/x-desktop",
                                       "application/x-ipynb+json"});
  return std::find(APPLICATION.begin(), APPLICATION.end(), m) != APPLICATION.end();
}

}  // namespace velkor::utils
