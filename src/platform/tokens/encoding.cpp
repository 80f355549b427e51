// Pre-tokenisation and byte-pair merging. Short pieces merge by repeated linear scans (what the
// reference does, fastest for a few dozen bytes); long ones through a heap over a linked list, so
// a megabyte of one letter costs O(n log n) instead of the reference's O(n^2). Both give the
// reference's result: the lowest-ranked adjacent pair merges first, the leftmost among equals.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/internal.hpp"

namespace velkor::platform::tokens {
namespace {

// Measured on the bench corpus and on long runs: below this the linear scans win.
constexpr std::size_t DEFAULT_HEAP_THRESHOLD = 128;
thread_local std::optional<std::size_t> heap_threshold_override;

std::size_t heap_threshold() {
  return heap_threshold_override ? *heap_threshold_override : DEFAULT_HEAP_THRESHOLD;
}

struct Part {
  std::uint32_t start;
  Rank rank;  // rank of this part merged with the next one
};

template <class Sink>
void linear_merge(const Encoding::Impl& enc, const char* p, std::size_t n, Part* parts,
                  Sink& sink) {
  std::size_t len = 0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    parts[len++] = {static_cast<std::uint32_t>(i), enc.lookup(p + i, 2)};
  parts[len++] = {static_cast<std::uint32_t>(n - 1), NO_RANK};
  parts[len++] = {static_cast<std::uint32_t>(n), NO_RANK};
  auto rank_at = [&](std::size_t i) {
    if (i + 3 >= len) return NO_RANK;  // needs parts[i + 3]
    return enc.lookup(p + parts[i].start, parts[i + 3].start - parts[i].start);
  };
  for (;;) {
    Rank best = NO_RANK;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < len; ++i)
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    if (best == NO_RANK) break;
    if (at > 0) parts[at - 1].rank = rank_at(at - 1);
    parts[at].rank = rank_at(at);
    std::copy(parts + at + 2, parts + len, parts + at + 1);
    --len;
  }
  for (std::size_t i = 0; i + 1 < len; ++i) {
    const Rank r = enc.lookup(p + parts[i].start, parts[i + 1].start - parts[i].start);
    assert(r != NO_RANK);  // every single byte is a token, so every part is one
    sink(r);
  }
}

template <class Sink>
void heap_merge(const Encoding::Impl& enc, const char* p, std::size_t n, Sink& sink) {
  // Node i starts at byte i; node n is the end sentinel. A heap entry is stale when its node has
  // been merged away or its pair rank recomputed since (version).
  struct Node {
    std::uint32_t prev, next, version;
    Rank rank;
    bool alive;
  };
  const auto end = static_cast<std::uint32_t>(n);
  std::vector<Node> nodes(n + 1);
  using Entry = std::tuple<Rank, std::uint32_t, std::uint32_t>;  // rank, start, version
  std::vector<Entry> storage;
  storage.reserve(n);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap(std::greater<>{},
                                                                      std::move(storage));
  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = nodes[i].next;
    if (j == end) return NO_RANK;
    return enc.lookup(p + i, nodes[j].next - i);
  };
  for (std::uint32_t i = 0; i <= end; ++i)
    nodes[i] = {i == 0 ? end : i - 1, i + 1, 0, NO_RANK, true};
  for (std::uint32_t i = 0; i < end; ++i) {
    nodes[i].rank = pair_rank(i);
    if (nodes[i].rank != NO_RANK) heap.emplace(nodes[i].rank, i, 0);
  }
  auto refresh = [&](std::uint32_t i) {
    Node& node = nodes[i];
    node.rank = pair_rank(i);
    ++node.version;
    if (node.rank != NO_RANK) heap.emplace(node.rank, i, node.version);
  };
  while (!heap.empty()) {
    const auto [rank, i, version] = heap.top();
    heap.pop();
    Node& node = nodes[i];
    if (!node.alive || node.version != version || node.rank != rank) continue;
    const std::uint32_t j = node.next;
    nodes[j].alive = false;
    node.next = nodes[j].next;
    nodes[node.next].prev = i;
    refresh(i);
    if (i != 0) refresh(node.prev);
  }
  for (std::uint32_t i = 0; i != end; i = nodes[i].next) {
    const Rank r = enc.lookup(p + i, nodes[i].next - i);
    assert(r != NO_RANK);
    sink(r);
  }
}

template <class Sink>
void encode_piece(const Encoding::Impl& enc, const char* p, std::size_t n, Sink& sink) {
  if (const Rank r = enc.lookup(p, n); r != NO_RANK) {
    sink(r);
    return;
  }
  if (n >= heap_threshold()) return heap_merge(enc, p, n, sink);
  constexpr std::size_t STACK_PARTS = DEFAULT_HEAP_THRESHOLD + 2;
  if (n + 1 <= STACK_PARTS) {
    std::array<Part, STACK_PARTS> parts;
    return linear_merge(enc, p, n, parts.data(), sink);
  }
  std::vector<Part> parts(n + 1);
  linear_merge(enc, p, n, parts.data(), sink);
}

void check_utf8(std::string_view text) {
  const std::size_t bad = text::first_invalid_utf8(text);
  if (bad != std::string::npos)
    throw runtime::ValueError(fmt::format("Text is not valid UTF-8 at byte {}", bad));
}

template <class Sink>
void encode_text(const Encoding::Impl& enc, std::string_view text, Sink& sink) {
  check_utf8(text);  // the pattern runs in validated mode: PCRE2 must never see invalid UTF-8
  std::size_t expected = 0;
  enc.pattern->scan_spans(text, [&](std::size_t b, std::size_t e) {
    // The pattern covers every character and never matches empty; a gap would be skipped, as
    // the reference's iteration skips it.
    assert(b == expected && e > b);
    (void)expected;
    expected = e;
    encode_piece(enc, text.data() + b, e - b, sink);
  });
}

void check_special(const Encoding::Impl& enc, std::string_view text) {
  if (text.find("<|") == std::string_view::npos) return;
  std::size_t first = std::string_view::npos;
  const std::string* found = nullptr;
  for (const auto& [special, id] : enc.specials) {
    const std::size_t at = text.find(special);
    if (at < first) {
      first = at;
      found = &special;
    }
  }
  if (found) throw runtime::ValueError(fmt::format("Text contains the special token '{}'", *found));
}

}  // namespace

Encoding::Impl::~Impl() {
  if (map) ::munmap(map, map_size);
}

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoding::~Encoding() = default;

const std::string& Encoding::name() const {
  return impl_->name;
}

std::vector<Rank> Encoding::encode_ordinary(std::string_view text) const {
  std::vector<Rank> ids;
  ids.reserve(text.size() / 4 + 1);
  auto sink = [&](Rank r) { ids.push_back(r); };
  encode_text(*impl_, text, sink);
  return ids;
}

std::int64_t Encoding::count_ordinary(std::string_view text) const {
  std::int64_t n = 0;
  auto sink = [&](Rank) { ++n; };
  encode_text(*impl_, text, sink);
  return n;
}

std::vector<Rank> Encoding::encode(std::string_view text) const {
  check_utf8(text);
  check_special(*impl_, text);
  return encode_ordinary(text);
}

std::int64_t Encoding::count(std::string_view text) const {
  check_utf8(text);
  check_special(*impl_, text);
  return count_ordinary(text);
}

const std::vector<std::pair<std::string, Rank>>& Encoding::special_tokens() const {
  return impl_->specials;
}

std::string Encoding::decode_bytes(std::span<const Rank> ids) const {
  std::string out;
  for (const Rank id : ids) {
    if (id < impl_->count) {
      const std::string_view t = impl_->token(id);
      if (!t.empty()) {
        out.append(t);
        continue;
      }
    }
    auto special = std::find_if(impl_->specials.begin(), impl_->specials.end(),
                                [&](const auto& s) { return s.second == id; });
    if (special == impl_->specials.end())
      throw runtime::ValueError(fmt::format("Unknown token id: {}", id));
    out.append(special->first);
  }
  return out;
}

std::string Encoding::decode(std::span<const Rank> ids) const {
  return text::repair_utf8(decode_bytes(ids));
}

namespace detail {

void set_heap_threshold_for_thread(std::optional<std::size_t> bytes) {
  heap_threshold_override = bytes;
}

std::string compiled_pattern() {
  std::string out;
  const std::string_view p = format::PATTERN;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 's' || p[i + 1] == 'S') {
        out += p[i + 1] == 's' ? "\\p{White_Space}" : "\\P{White_Space}";
      } else {
        out += p.substr(i, 2);
      }
      ++i;
      continue;
    }
    out += p[i];
  }
  return out;
}

std::vector<std::string> model_names(const Encoding& encoding) {
  return EncodingAccess::impl(encoding).models;
}

}  // namespace detail

}  // namespace velkor::platform::tokens
