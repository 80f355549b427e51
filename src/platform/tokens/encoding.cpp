// Pre-tokenisation and byte-pair merging. Short pieces merge by repeated linear scans (what the
// reference does, fastest for a few dozen bytes); long ones through a heap over a linked list, so
// a megabyte of one letter costs O(n log n) instead of the reference's O(n^2). Both give the
// reference's result: the lowest-ranked adjacent pair merges first, the leftmost among equals.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <string>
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
  // Part i starts at byte i; part n is the end sentinel. The heap holds every part whose pair
  // with the next part is a token, keyed by (that rank, start), and each part knows its place in
  // it, so a change of rank moves the part instead of leaving stale entries behind: five u32 per
  // byte of the piece, in one block.
  constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  const auto end = static_cast<std::uint32_t>(n);
  const std::size_t slots = n + 1;
  auto block = std::make_unique_for_overwrite<std::uint32_t[]>(5 * slots);
  std::uint32_t* const next = block.get();
  std::uint32_t* const prev = next + slots;
  Rank* const rank = prev + slots;
  std::uint32_t* const place_of = rank + slots;
  std::uint32_t* const heap = place_of + slots;
  std::size_t size = 0;

  auto before = [&](std::uint32_t a, std::uint32_t b) {
    return rank[a] != rank[b] ? rank[a] < rank[b] : a < b;
  };
  auto put = [&](std::size_t k, std::uint32_t part) {
    heap[k] = part;
    place_of[part] = static_cast<std::uint32_t>(k);
  };
  auto sift_up = [&](std::size_t k) {
    const std::uint32_t part = heap[k];
    while (k > 0) {
      const std::size_t parent = (k - 1) / 2;
      if (!before(part, heap[parent])) break;
      put(k, heap[parent]);
      k = parent;
    }
    put(k, part);
  };
  auto sift_down = [&](std::size_t k) {
    const std::uint32_t part = heap[k];
    for (;;) {
      std::size_t child = 2 * k + 1;
      if (child >= size) break;
      if (child + 1 < size && before(heap[child + 1], heap[child])) ++child;
      if (!before(heap[child], part)) break;
      put(k, heap[child]);
      k = child;
    }
    put(k, part);
  };
  auto remove = [&](std::uint32_t part) {
    const std::size_t k = place_of[part];
    if (k == NONE) return;
    place_of[part] = NONE;
    if (k == --size) return;
    put(k, heap[size]);
    if (k > 0 && before(heap[k], heap[(k - 1) / 2])) {
      sift_up(k);
    } else {
      sift_down(k);
    }
  };
  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = next[i];
    if (j == end) return NO_RANK;
    return enc.lookup(p + i, next[j] - i);
  };
  auto rerank = [&](std::uint32_t part) {
    const Rank r = pair_rank(part);
    if (r == NO_RANK) {
      remove(part);
      rank[part] = r;
      return;
    }
    if (place_of[part] == NONE) {
      rank[part] = r;
      put(size, part);
      sift_up(size++);
      return;
    }
    const bool up = r < rank[part];
    rank[part] = r;
    if (up) {
      sift_up(place_of[part]);
    } else {
      sift_down(place_of[part]);
    }
  };

  for (std::uint32_t i = 0; i <= end; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? end : i - 1;
    place_of[i] = NONE;
    rank[i] = NO_RANK;
  }
  for (std::uint32_t i = 0; i < end; ++i) {
    rank[i] = pair_rank(i);
    if (rank[i] != NO_RANK) put(size++, i);
  }
  for (std::size_t k = size / 2; k-- > 0;) sift_down(k);
  while (size > 0) {
    const std::uint32_t i = heap[0];
    const std::uint32_t j = next[i];
    remove(j);
    next[i] = next[j];
    prev[next[i]] = i;
    rerank(i);
    if (i != 0) rerank(prev[i]);
  }
  for (std::uint32_t i = 0; i != end; i = next[i]) {
    const Rank r = enc.lookup(p + i, next[i] - i);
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

// Raises for the first special-token text that starts in text[from, before).
void check_special(const Encoding::Impl& enc, std::string_view text, std::size_t from = 0,
                   std::size_t before = std::string_view::npos) {
  if (text.find("<|", from) >= before) return;
  std::size_t first = before;
  const std::string* found = nullptr;
  for (const auto& [special, id] : enc.specials) {
    const std::size_t at = text.find(special, from);
    if (at < first) {
      first = at;
      found = &special;
    }
  }
  if (found) throw runtime::ValueError(fmt::format("Text contains the special token '{}'", *found));
}

std::size_t longest_special(const Encoding::Impl& enc) {
  std::size_t longest = 0;
  for (const auto& [special, id] : enc.specials) longest = std::max(longest, special.size());
  return longest;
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

namespace {
// The text a counter gathers before it looks for settled pieces; a piece still open at the end
// doubles it, so a long piece is scanned a bounded number of times.
constexpr std::size_t DEFAULT_COUNTER_STEP = 64 * 1024;
thread_local std::optional<std::size_t> counter_step_override;

std::size_t counter_step() {
  return counter_step_override ? std::max<std::size_t>(*counter_step_override, 1)
                               : DEFAULT_COUNTER_STEP;
}
}  // namespace

TokenCounter::TokenCounter(const Encoding& encoding, bool refuse_special_texts)
    : encoding_(&encoding), refuse_specials_(refuse_special_texts), want_(counter_step()) {}

void TokenCounter::add(std::string_view part) {
  pending_.append(part);
  if (pending_.size() >= want_) settle(false);
}

std::int64_t TokenCounter::finish() {
  settle(true);
  const std::int64_t total = count_;
  pending_.clear();
  checked_ = 0;
  specials_done_ = 0;
  want_ = counter_step();
  offset_ = 0;
  count_ = 0;
  return total;
}

void TokenCounter::check_specials(bool final) {
  const Encoding::Impl& enc = EncodingAccess::impl(*encoding_);
  // A special-token text that starts before `before` lies wholly in what has arrived.
  const std::size_t longest = longest_special(enc);
  const std::size_t keep = final || longest == 0 ? 0 : longest - 1;
  const std::size_t before = pending_.size() > keep ? pending_.size() - keep : 0;
  if (before <= specials_done_) return;
  check_special(enc, pending_, specials_done_, before);
  specials_done_ = before;
}

void TokenCounter::settle(bool final) {
  const Encoding::Impl& enc = EncodingAccess::impl(*encoding_);
  std::size_t usable = pending_.size();
  if (refuse_specials_) {
    check_specials(final);
    usable = specials_done_;
  }
  // A character cut off at the end (of what arrived, or of what the special-token check has
  // passed) waits for its other bytes.
  if (!final) usable -= text::utf8_cut_off_tail(std::string_view(pending_).substr(0, usable));
  usable = std::max(usable, checked_);
  const std::string_view fresh = std::string_view(pending_).substr(checked_, usable - checked_);
  if (const std::size_t bad = text::first_invalid_utf8(fresh); bad != std::string::npos) {
    throw runtime::ValueError(
        fmt::format("Text is not valid UTF-8 at byte {}", offset_ + checked_ + bad));
  }
  checked_ = usable;
  const std::string_view text = std::string_view(pending_).substr(0, usable);
  auto sink = [&](Rank) { ++count_; };
  auto piece = [&](std::size_t b, std::size_t e) {
    encode_piece(enc, text.data() + b, e - b, sink);
  };
  std::size_t done = usable;
  if (final) {
    enc.pattern->scan_spans(text, piece);
  } else {
    done = enc.pattern->scan_settled_spans(text, piece);
  }
  pending_.erase(0, done);
  checked_ -= done;
  specials_done_ = refuse_specials_ ? specials_done_ - done : 0;
  offset_ += done;
  want_ = std::max(counter_step(), 2 * pending_.size());
}

namespace detail {

void set_heap_threshold_for_thread(std::optional<std::size_t> bytes) {
  heap_threshold_override = bytes;
}

void set_counter_step_for_thread(std::optional<std::size_t> bytes) {
  counter_step_override = bytes;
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
