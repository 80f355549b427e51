// The content memo and the files' stat table: what the last scan learned of each content it read
// (by digest) and of each file it read whole (by inode), one snapshot replaced whole at a scan's
// end.
#include <time.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/scan_parts.hpp"

namespace velkor::scan_codebase {

namespace misc = platform::misc;

namespace scan_parts {

namespace {

// Takes an entry and a bare digest, as `std::lower_bound` calls it; its order must match the sort
// in `replace_memo`.
bool digest_less(const MemoEntry& entry, const Digest& key) {
  return entry.digest < key;
}

// Mixes only the fields `same_inode` compares, so a file changed in place still probes from the
// slot of its older entry.
std::uint64_t inode_hash(const StatEntry& e) {
  return (e.ino * 0x9e3779b97f4a7c15ULL) ^ (e.dev * 0xc2b2ae3d27d4eb4fULL);
}
bool same_inode(const StatEntry& a, const StatEntry& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// Nanoseconds since the epoch; nullopt for a time beyond the 64 bits' 292 years either way (a
// hostile archive may set any), which is then never kept.
std::optional<std::int64_t> ns_of(const struct timespec& t) {
  std::int64_t out = 0;
  // Both steps can overflow: 9,223,372,037 s fails in the multiplication, while 9,223,372,036 s
  // with 854,775,808 ns passes it and fails in the addition by one.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1'000'000'000},
                             &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(t.tv_nsec), &out))
    return std::nullopt;
  return out;
}

// Guards the pointer alone: a published `Memo` is const, so a reader that has copied the pointer
// needs no lock.
std::mutex memo_mutex;
MemoPtr memo = std::make_shared<const Memo>();

}  // namespace

// The change time is compared too, since a program can set a file's modification time back after
// writing to it.
bool same_stat(const StatEntry& a, const StatEntry& b) {
  return same_inode(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// Leaves the tokens, type and kind for `replace_memo` to fill from the learned facts.
std::optional<StatEntry> stat_entry(const struct stat& st, const Digest& digest) {
  const auto mtime = ns_of(st.st_mtim);
  const auto ctime = ns_of(st.st_ctim);
  if (!mtime || !ctime || st.st_size < 0) return std::nullopt;
  return StatEntry{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   *mtime,
                   *ctime,
                   digest};
}

std::int64_t realtime_ns() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now).value_or(INT64_MIN);
}

// The copied pointer keeps its snapshot alive across a later `replace_memo`; whatever `find_stat`
// returns points into that snapshot and must not outlive it.
MemoPtr memo_now() {
  std::lock_guard lock(memo_mutex);
  return memo;
}

std::optional<ContentFacts> memo_find(const Memo& known, const Digest& key) {
  const auto it = std::lower_bound(known.entries.begin(), known.entries.end(), key, digest_less);
  // The search stops at the first digest not below the key, which may be a larger one.
  if (it == known.entries.end() || it->digest != key) return std::nullopt;
  return ContentFacts{{static_cast<misc::ContentType::Kind>(it->kind), known.mimes[it->mime]},
                      it->tokens};
}

// Matches by inode alone, so the entry may describe an earlier state of the file; `same_stat`
// tells whether it still holds.
const StatEntry* find_stat(const Memo& known, const StatEntry& now) {
  if (known.slots.empty()) return nullptr;
  const std::size_t mask = known.slots.size() - 1;
  // Linear probing with wrap-around: with 8 slots the mask is 7, and a probe from slot 7 goes on
  // to slot 0. It ends because at least half the slots are free.
  for (std::size_t at = inode_hash(now) & mask; known.slots[at] != 0; at = (at + 1) & mask) {
    const StatEntry& entry = known.stats[known.slots[at] - 1];
    if (same_inode(entry, now)) return &entry;
  }
  return nullptr;
}

// `stat_learned[i]` is the position in `learned` of the content read for `stats[i]`, so the stat
// table must be built before `learned` is sorted.
void replace_memo(std::vector<Learned>&& learned, std::vector<StatEntry>&& stats,
                  const std::vector<std::uint32_t>& stat_learned) {
  // The few distinct types, each copied once: the entries mostly share a handful.
  std::vector<std::string_view> seen;
  for (const auto& item : learned) {
    const std::string_view mime = item.facts.content.mime;
    // Skips only repeats in a row, to keep the list short; the sort and `unique` below remove the
    // rest.
    if (!seen.empty() && seen.back() == mime) continue;
    seen.push_back(mime);
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::vector<std::string> mimes(seen.begin(), seen.end());
  // Gives the type's index in `mimes`, or nullopt when the index or the token count would not fit
  // the entry's narrower fields; such an item is left out.
  const auto mime_of = [&](const ContentFacts& facts) -> std::optional<std::uint16_t> {
    const auto mime =
        std::lower_bound(mimes.begin(), mimes.end(), facts.content.mime) - mimes.begin();
    if (facts.tokens < 0 || facts.tokens > UINT32_MAX || mime > UINT16_MAX) return std::nullopt;
    return static_cast<std::uint16_t>(mime);
  };
  // Each inode once (one reached by two paths, a hard link, was read twice), with its facts.
  std::vector<StatEntry> kept;
  std::vector<std::uint32_t> slots;
  if (!stats.empty() && stats.size() < UINT32_MAX / 2) {
    kept.reserve(stats.size());
    // At least two slots per file, rounded up to a power of two for the mask: 5 files need 10 and
    // get 16.
    slots.assign(std::bit_ceil(stats.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < stats.size(); ++i) {
      StatEntry entry = stats[i];
      const ContentFacts& facts = learned[stat_learned[i]].facts;
      const auto mime = mime_of(facts);
      if (!mime) continue;
      entry.tokens = static_cast<std::uint32_t>(facts.tokens);
      entry.mime = *mime;
      entry.kind = static_cast<std::uint8_t>(facts.content.kind);
      std::size_t at = inode_hash(entry) & mask;
      while (slots[at] != 0 && !same_inode(kept[slots[at] - 1], entry)) at = (at + 1) & mask;
      if (slots[at] != 0) continue;
      kept.push_back(entry);
      // Stores the position plus one, because 0 marks a free slot: the first kept entry is written
      // as 1.
      slots[at] = static_cast<std::uint32_t>(kept.size());
    }
  }
  // Equal digests are equal contents, with equal facts: one entry each.
  std::sort(learned.begin(), learned.end(),
            [](const Learned& a, const Learned& b) { return a.digest < b.digest; });
  learned.erase(
      std::unique(learned.begin(), learned.end(),
                  [](const Learned& a, const Learned& b) { return a.digest == b.digest; }),
      learned.end());
  std::vector<MemoEntry> latest;
  latest.reserve(learned.size());
  for (const auto& item : learned) {
    const auto mime = mime_of(item.facts);
    if (!mime) continue;
    latest.push_back({item.digest, static_cast<std::uint32_t>(item.facts.tokens), *mime,
                      static_cast<std::uint8_t>(item.facts.content.kind)});
  }
  latest.shrink_to_fit();
  // The type list is moved only here, after the last use of `mime_of`, which searches it by
  // reference.
  auto next = std::make_shared<const Memo>(
      Memo{std::move(latest), std::move(mimes), std::move(kept), std::move(slots)});
  std::lock_guard lock(memo_mutex);
  memo = std::move(next);
}

}  // namespace scan_parts

namespace detail {

std::size_t memo_size() {
  return scan_parts::memo_now()->entries.size();
}

void clear_memo() {
  // An empty memo, not a null pointer, since readers such as `memo_size` dereference it unchecked.
  auto empty = std::make_shared<const scan_parts::Memo>();
  std::lock_guard lock(scan_parts::memo_mutex);
  scan_parts::memo = std::move(empty);
}

}  // namespace detail
}  // namespace velkor::scan_codebase
