// A reader of one sed script in GNU syntax, just far enough to tell which commands it runs: it
// accepts only commands that neither write files nor run programs, and refuses what it cannot
// read to the end.

#include <optional>
#include <string_view>

#include "velkor/ai/tools/shell_policy.hpp"

namespace velkor::ai::tools::tool_support::detail {

namespace {

class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}
  std::optional<std::string_view> read_file() const { return read_file_; }

  bool safe() {
    while (true) {
      skip_space_and(";");
      if (done()) return true;
      if (!address()) return false;
      skip_space();
      if (done()) return false;  // an address without a command
      const char cmd = s_[pos_++];
      switch (cmd) {
        case '{':
        case '}':
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'x':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'z':
        case 'F':
          break;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
          skip_space();
          skip_digits();
          break;
        case ':':
        case 'b':
        case 't':
        case 'T':
        case 'v':
          while (!done() && s_[pos_] != ';') ++pos_;  // a label or a version
          break;
        case 'r':
        case 'R':  // a file to read: its name runs to the end
          skip_space();
          read_file_ = s_.substr(pos_);
          return true;
        case 'a':
        case 'i':
        case 'c':  // text to the end
        case '#':  // a comment
          return true;
        case 'y':
          if (!delimited(false) || !part(delim_, false)) return false;
          break;
        case 's':
          if (!delimited(true) || !part(delim_, false) || !flags()) return false;
          break;
        default:  // e, w, W and anything unknown
          return false;
      }
    }
  }

 private:
  bool done() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_space_and(std::string_view extra) {
    while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t' || extra.find(s_[pos_]) != extra.npos)) {
      ++pos_;
    }
  }
  bool skip_digits() {
    const auto start = pos_;
    while (!done() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Reads up to and over the delimiter `d`; a backslash escapes the next character, and in a
  // regex a bracket expression holds the delimiter literally.
  bool part(char d, bool regex) {
    while (!done()) {
      const char c = s_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (regex && c == '[') {
        if (!bracket()) return false;
        continue;
      }
      ++pos_;
      if (c == d) return true;
    }
    return false;
  }

  bool bracket() {
    ++pos_;  // '['
    if (!done() && s_[pos_] == '^') ++pos_;
    if (!done() && s_[pos_] == ']') ++pos_;
    while (!done()) {
      const char c = s_[pos_];
      if (c == '[' && pos_ + 1 < s_.size() &&
          (s_[pos_ + 1] == ':' || s_[pos_ + 1] == '.' || s_[pos_ + 1] == '=')) {
        const char kind = s_[pos_ + 1];
        const auto close = s_.find(std::string{kind, ']'}, pos_ + 2);
        if (close == std::string_view::npos) return false;
        pos_ = close + 2;
        continue;
      }
      ++pos_;
      if (c == ']') return true;
    }
    return false;
  }

  // The delimiter after y or s, then the first part (a regex for s).
  bool delimited(bool regex) {
    if (done()) return false;
    delim_ = s_[pos_++];
    if (delim_ == '\\' || delim_ == '\n') return false;
    return part(delim_, regex);
  }

  bool flags() {
    while (!done()) {
      const char c = s_[pos_];
      if (c == 'g' || c == 'p' || c == 'i' || c == 'I' || c == 'm' || c == 'M' ||
          (c >= '0' && c <= '9')) {
        ++pos_;
        continue;
      }
      // The command ends here; e, w and any other letter do not.
      return c == ';' || c == ' ' || c == '\t' || c == '}' || c == '#';
    }
    return true;
  }

  bool one_address(bool second) {
    if (done()) return true;
    const char c = s_[pos_];
    if (c >= '0' && c <= '9') {
      skip_digits();
      if (!second && !done() && s_[pos_] == '~') {
        ++pos_;
        skip_digits();
      }
      return true;
    }
    if (second && (c == '+' || c == '~')) {
      ++pos_;
      return skip_digits();
    }
    if (c == '$') {
      ++pos_;
      return true;
    }
    if (c == '/' || c == '\\') {
      char d = '/';
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        d = s_[pos_ + 1];
        ++pos_;
      }
      ++pos_;
      if (!part(d, true)) return false;
      while (!done() && (s_[pos_] == 'I' || s_[pos_] == 'M')) ++pos_;
      return true;
    }
    return !second;  // no first address is fine; a ',' needs a second
  }

  bool address() {
    const auto start = pos_;
    if (!one_address(false)) return false;
    if (pos_ > start) {
      skip_space();
      if (!done() && s_[pos_] == ',') {
        ++pos_;
        skip_space();
        const auto second = pos_;
        if (!one_address(true) || pos_ == second) return false;
      }
    }
    skip_space();
    while (!done() && s_[pos_] == '!') {
      ++pos_;
      skip_space();
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  char delim_ = '/';
  std::optional<std::string_view> read_file_;
};

}  // namespace

bool sed_script_is_safe(std::string_view script, std::optional<std::string_view>* read_file) {
  SedReader reader(script);
  const bool safe = reader.safe();
  if (read_file) *read_file = reader.read_file();
  return safe;
}

}  // namespace velkor::ai::tools::tool_support::detail
