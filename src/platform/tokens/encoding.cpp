// Pre-tokenisation and byte-pair merging. Short pieces merge by repeated linear scans (what the
// reference does, fastest for a few dozen bytes); long ones through a queue by rank over a linked
// list, so a megabyte of one letter costs O(n) instead of the reference's O(n^2). Both give the
// reference's result: the lowest-ranked adjacent pair merges first, the leftmost among equals.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/internal.hpp"

namespace velkor::platform::tokens {
namespace {

// Measured on the bench corpus and on long runs: below this the linear scans win.
constexpr std::size_t DEFAULT_LONG_PIECE = 128;
thread_local std::optional<std::size_t> long_piece_override;

std::size_t long_piece_threshold() {
  return long_piece_override ? *long_piece_override : DEFAULT_LONG_PIECE;
}

struct Part {
  std::uint32_t start;
  Rank rank;  // rank of this part merged with the next one
};

// `lookup(bytes, size)` gives a byte string's rank or NO_RANK; every single byte has one.
template <class Lookup, class Sink>
void linear_merge(const Lookup& lookup, const char* p, std::size_t n, Part* parts, Sink& sink) {
  std::size_t len = 0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    parts[len++] = {static_cast<std::uint32_t>(i), lookup(p + i, 2)};
  parts[len++] = {static_cast<std::uint32_t>(n - 1), NO_RANK};
  parts[len++] = {static_cast<std::uint32_t>(n), NO_RANK};
  auto rank_at = [&](std::size_t i) {
    if (i + 3 >= len) return NO_RANK;  // needs parts[i + 3]
    return lookup(p + parts[i].start, parts[i + 3].start - parts[i].start);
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
    const Rank r = lookup(p + parts[i].start, parts[i + 1].start - parts[i].start);
    assert(r != NO_RANK);  // every single byte is a token, so every part is one
    sink(r);
  }
}

// Memory for a long piece's lists. Blocks of megabytes are mapped on their own and asked for huge
// pages: filled once in order, they would otherwise cost a page fault per 4 KiB.
template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  PieceAllocator(const PieceAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < MAPPED_BYTES) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < MAPPED_BYTES) return ::operator delete(p);
    ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const PieceAllocator<U>&) const noexcept {
    return true;
  }
  static constexpr std::size_t MAPPED_BYTES = 4 << 20;
};
using PartList = std::vector<std::uint32_t, PieceAllocator<std::uint32_t>>;

// A piece's parts queued by the rank of their pair with the next part. Ranks come out lowest
// first; one rank's parts leftmost first. A merge of rank r almost always forms pairs of higher
// ranks (a token outranks the tokens it is made of), so each rank's parts are taken in one sorted
// pass and a megabyte of one byte costs O(n); a pair formed at rank r or below (rare, as ranks do
// not always follow that order) ends the pass, and the rest of the rank is taken up again in order.
class RankQueue {
 public:
  void push(Rank rank, std::uint32_t part) {
    Bucket& b = bucket(rank);
    if (!b.parts.empty() && part < b.parts.back()) b.sorted = false;
    b.parts.push_back(part);
    if (!b.queued) {
      b.queued = true;
      ranks_.push_back(rank);
      std::push_heap(ranks_.begin(), ranks_.end(), std::greater<>{});
    }
  }
  // Counts a part that `push` will bring, so each rank's list is sized once for the first fill.
  void expect(Rank rank) { ++bucket(rank).expected; }
  void reserve_expected() {
    for (auto& [rank, b] : buckets_) b.parts.reserve(b.expected);
  }
  bool empty() const { return ranks_.empty(); }
  // Takes the lowest rank out of the queue, its parts sorted; parts pushed at that rank before
  // `done` join its list.
  std::pair<Rank, PartList*> lowest() {
    std::pop_heap(ranks_.begin(), ranks_.end(), std::greater<>{});
    const Rank rank = ranks_.back();
    ranks_.pop_back();
    Bucket& b = bucket(rank);
    if (!b.sorted) std::sort(b.parts.begin(), b.parts.end());
    b.sorted = true;
    return {rank, &b.parts};
  }
  // The first `taken` parts of the rank from `lowest` are dealt with; the rest go back in.
  void done(Rank rank, std::size_t taken) {
    Bucket& b = bucket(rank);
    b.parts.erase(b.parts.begin(), b.parts.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!b.parts.empty()) {
      ranks_.push_back(rank);
      std::push_heap(ranks_.begin(), ranks_.end(), std::greater<>{});
      return;
    }
    buckets_.erase(rank);
    last_ = nullptr;
  }

 private:
  struct Bucket {
    PartList parts;
    std::uint32_t expected = 0;
    bool sorted = true;
    bool queued = false;
  };
  Bucket& bucket(Rank rank) {
    // Neighbouring parts often share a rank: keep the last bucket at hand.
    if (last_ && last_rank_ == rank) return *last_;
    last_rank_ = rank;
    last_ = &buckets_[rank];
    return *last_;
  }
  std::unordered_map<Rank, Bucket> buckets_;
  std::vector<Rank> ranks_;  // a min-heap of the ranks with parts
  Bucket* last_ = nullptr;
  Rank last_rank_ = NO_RANK;
};

template <class Lookup, class Sink>
void queue_merge(const Lookup& lookup, const char* p, std::size_t n, Sink& sink) {
  // Part i starts at byte i; part n is the end sentinel. rank[i] is the rank of part i's pair
  // with the next part (NO_RANK once part i has been merged away), so a queued entry whose rank
  // no longer matches is stale and skipped: three u32 per byte, plus the queue's entries.
  const auto end = static_cast<std::uint32_t>(n);
  const std::size_t slots = n + 1;
  PartList block(3 * slots);
  std::uint32_t* const next = block.data();
  std::uint32_t* const prev = next + slots;
  Rank* const rank = prev + slots;
  RankQueue queue;

  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = next[i];
    if (j == end) return NO_RANK;
    return lookup(p + i, next[j] - i);
  };
  // True when the part's new pair ranks at or below `current`, which ends the pass over it.
  auto rerank = [&](std::uint32_t part, Rank current) {
    const Rank r = pair_rank(part);
    if (r == rank[part]) return false;
    rank[part] = r;
    if (r == NO_RANK) return false;
    queue.push(r, part);
    return r <= current;
  };

  for (std::uint32_t i = 0; i <= end; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? end : i - 1;
    rank[i] = NO_RANK;
  }
  for (std::uint32_t i = 0; i < end; ++i) {
    rank[i] = pair_rank(i);
    if (rank[i] != NO_RANK) queue.expect(rank[i]);
  }
  queue.reserve_expected();
  for (std::uint32_t i = 0; i < end; ++i)
    if (rank[i] != NO_RANK) queue.push(rank[i], i);
  while (!queue.empty()) {
    auto [r, parts] = queue.lowest();
    std::size_t k = 0;
    bool again = false;
    while (k < parts->size() && !again) {
      const std::uint32_t i = (*parts)[k++];
      if (rank[i] != r) continue;
      const std::uint32_t j = next[i];
      rank[i] = rank[j] = NO_RANK;  // i's entry is used up; j is gone
      next[i] = next[j];
      prev[next[i]] = i;
      // A push may grow `parts` (the same rank): indices stay valid, references would not.
      again = rerank(i, r);
      if (i != 0) again = rerank(prev[i], r) || again;
    }
    queue.done(r, k);
  }
  for (std::uint32_t i = 0; i != end; i = next[i]) {
    const Rank r = lookup(p + i, next[i] - i);
    assert(r != NO_RANK);
    sink(r);
  }
}

template <class Lookup, class Sink>
void merge_piece(const Lookup& lookup, const char* p, std::size_t n, Sink& sink) {
  if (n >= long_piece_threshold()) return queue_merge(lookup, p, n, sink);
  constexpr std::size_t STACK_PARTS = DEFAULT_LONG_PIECE + 2;
  if (n + 1 <= STACK_PARTS) {
    std::array<Part, STACK_PARTS> parts;
    return linear_merge(lookup, p, n, parts.data(), sink);
  }
  std::vector<Part> parts(n + 1);
  linear_merge(lookup, p, n, parts.data(), sink);
}

template <class Sink>
void encode_piece(const Encoding::Impl& enc, const char* p, std::size_t n, Sink& sink) {
  if (const Rank r = enc.lookup(p, n); r != NO_RANK) {
    sink(r);
    return;
  }
  merge_piece([&](const char* s, std::size_t size) { return enc.lookup(s, size); }, p, n, sink);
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

void set_long_piece_threshold_for_thread(std::optional<std::size_t> bytes) {
  long_piece_override = bytes;
}

void set_counter_step_for_thread(std::optional<std::size_t> bytes) {
  counter_step_override = bytes;
}

std::vector<Rank> merge_with_ranks(const std::unordered_map<std::string, Rank>& ranks,
                                   std::string_view piece) {
  std::vector<Rank> ids;
  auto sink = [&](Rank r) { ids.push_back(r); };
  auto lookup = [&](const char* s, std::size_t size) {
    const auto it = ranks.find(std::string(s, size));
    return it == ranks.end() ? NO_RANK : it->second;
  };
  merge_piece(lookup, piece.data(), piece.size(), sink);
  return ids;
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
