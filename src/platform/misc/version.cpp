// PEP 440 versions: parsing with the normalisations of the published rules, and their ordering.

#include <limits>
#include <optional>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {
namespace {

// PCRE2 rather than std::regex: libstdc++ compiles this pattern into a case and collation table
// for every bracket, which made the update check after start cost more than the whole start.
const text::Regex& version_re() {
  static const text::Regex re(
      "v?(?:([0-9]+)!)?([0-9]+(?:\\.[0-9]+)*)"
      "([-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?([0-9]+)?)?"
      "((?:-([0-9]+))|(?:[-_.]?(post|rev|r)[-_.]?([0-9]+)?))?"
      "([-_.]?(dev)[-_.]?([0-9]+)?)?"
      "(?:\\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?");
  return re;
}

std::int64_t number(const std::optional<std::string>& m) {
  if (!m || m->empty()) return 0;
  // Components beyond 18 digits are clamped: no published version gets near.
  if (m->size() > 18) return std::numeric_limits<std::int64_t>::max();
  return std::stoll(*m);
}

}  // namespace

std::strong_ordering Version::Local::operator<=>(const Local& o) const {
  // Numeric segments sort after alphanumeric ones.
  if (numeric != o.numeric)
    return numeric ? std::strong_ordering::greater : std::strong_ordering::less;
  if (numeric) return number <=> o.number;
  return text <=> o.text;
}

std::optional<Version> Version::try_parse(std::string_view raw) {
  std::string s = text::lower(text::strip(raw));
  if (!text::is_valid_utf8(s)) return std::nullopt;  // the pattern is ASCII only
  const std::optional<text::Match> found = version_re().fullmatch(s);
  if (!found) return std::nullopt;
  std::optional<std::string> m[14];
  for (std::size_t i = 1; i < 14; ++i) m[i] = found->group(i);
  Version v;
  v.epoch_ = number(m[1]);
  for (const auto& part : text::split(*m[2], ".")) v.release_.push_back(std::stoll(part));
  while (!v.release_.empty() && v.release_.back() == 0) v.release_.pop_back();
  if (m[3]) {
    std::string letter = *m[4];
    v.pre_rank_ = 1;
    if (letter == "a" || letter == "alpha") {
      v.pre_letter_ = 0;
    } else if (letter == "b" || letter == "beta") {
      v.pre_letter_ = 1;
    } else {
      v.pre_letter_ = 2;  // c, rc, pre, preview
    }
    v.pre_number_ = number(m[5]);
  }
  if (m[6]) {
    v.has_post_ = true;
    v.post_number_ = m[7] ? number(m[7]) : number(m[9]);
  }
  if (m[10]) {
    v.has_dev_ = true;
    v.dev_number_ = number(m[12]);
  }
  // A dev release of a final version sorts before its pre-releases.
  if (!m[3] && !m[6] && m[10]) v.pre_rank_ = 0;
  if (m[13]) {
    std::vector<Local> parts;
    for (const auto& piece :
         text::split(text::replace(text::replace(*m[13], "-", "."), "_", "."), ".")) {
      bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
      if (digits && piece.size() <= 18) {
        parts.push_back({true, std::stoll(piece), {}});
      } else {
        parts.push_back({false, 0, piece});
      }
    }
    v.local_ = std::move(parts);
  }
  return v;
}

Version Version::parse(std::string_view text) {
  if (auto v = try_parse(text)) return *v;
  throw runtime::ValueError("Invalid version: '" + std::string(text) + "'");
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = epoch_ <=> o.epoch_; c != 0) return c;
  if (auto c = release_ <=> o.release_; c != 0) return c;
  if (auto c = pre_rank_ <=> o.pre_rank_; c != 0) return c;
  if (pre_rank_ == 1) {
    if (auto c = pre_letter_ <=> o.pre_letter_; c != 0) return c;
    if (auto c = pre_number_ <=> o.pre_number_; c != 0) return c;
  }
  if (auto c = has_post_ <=> o.has_post_; c != 0) return c;
  if (auto c = post_number_ <=> o.post_number_; c != 0) return c;
  // No dev part sorts after every dev release.
  if (auto c = o.has_dev_ <=> has_dev_; c != 0) return c;
  if (auto c = dev_number_ <=> o.dev_number_; c != 0) return c;
  if (local_.has_value() != o.local_.has_value())
    return local_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (local_) return *local_ <=> *o.local_;
  return std::strong_ordering::equal;
}

}  // namespace velkor::platform::misc
