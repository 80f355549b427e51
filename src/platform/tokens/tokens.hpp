#pragma once
// Token counting with OpenAI's o200k_base encoding, id for id as the reference tokenizer
// (tiktoken's encode_ordinary): the reference's pre-tokenisation pattern, then byte-pair merges
// by rank. The ranks file is mapped read-only on first use, checked against the SHA-256 compiled
// in, and shared by every thread. An Encoding is immutable; all its calls are safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velkor::platform::tokens {

using Rank = std::uint32_t;

class Encoding {
 public:
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const;

  // The ids of `text`; special-token texts are ordinary text here. ValueError "Text is not valid
  // UTF-8 at byte N" for invalid input.
  std::vector<Rank> encode_ordinary(std::string_view text) const;
  std::int64_t count_ordinary(std::string_view text) const;
  // As above, but a text that contains a special-token text anywhere raises ValueError
  // "Text contains the special token '<|endoftext|>'" (the first one in the text).
  std::vector<Rank> encode(std::string_view text) const;
  std::int64_t count(std::string_view text) const;

  // {text, id} in ascending id.
  const std::vector<std::pair<std::string, Rank>>& special_tokens() const;

  // The bytes of the ids, invalid UTF-8 replaced with one U+FFFD per maximal subpart. A special
  // id gives its text; an id that is no token raises ValueError "Unknown token id: N".
  std::string decode(std::span<const Rank> ids) const;
  std::string decode_bytes(std::span<const Rank> ids) const;

  struct Impl;

 private:
  explicit Encoding(std::unique_ptr<Impl> impl);
  friend struct EncodingAccess;
  std::unique_ptr<Impl> impl_;
};

// count_ordinary (or, refusing special-token texts, count) over a text that arrives in parts,
// with the same result as for the whole: a piece of the pre-tokenisation is counted once no
// later text could change it, so memory stays linear in the longest piece (with the text not yet
// settled), never in the text. Parts may end inside a character; the whole must be valid UTF-8
// (ValueError "Text is not valid UTF-8 at byte N", N counted from the start of the first part).
// A refused special-token text raises count's ValueError. Not for several threads at once.
class TokenCounter {
 public:
  explicit TokenCounter(const Encoding& encoding, bool refuse_special_texts = false);
  void add(std::string_view part);
  // Counts what is left and returns the count of the whole text; the counter is then empty.
  std::int64_t finish();

 private:
  void check_specials(bool final);
  void settle(bool final);
  const Encoding* encoding_;
  bool refuse_specials_;
  std::string pending_;            // text not counted yet
  std::size_t checked_ = 0;        // bytes of pending_ known to be valid UTF-8
  std::size_t specials_done_ = 0;  // bytes of pending_ where no special-token text starts
  std::size_t want_;               // pending_ size at which the next settling runs
  std::uint64_t offset_ = 0;       // bytes of the text before pending_
  std::int64_t count_ = 0;
};

// The encoding "o200k_base", loaded on the first call (once, whichever threads call), kept for
// the life of the process. Any other name: KeyError. A ranks file that cannot be loaded:
// RuntimeError naming the paths tried and why; the next call tries again.
const Encoding& get_encoding(std::string_view name);
// The encoding of an OpenAI model name that the reference package maps to o200k_base; KeyError
// for any other name.
const Encoding& encoding_for_model(std::string_view model);

namespace detail {
// A fresh encoding from the file at `path`, with every check of the shared one; throws on failure.
std::unique_ptr<Encoding> load_encoding_file(const std::string& path);
// How many times the shared encoding has been loaded in this process.
int load_count();
// The pattern as compiled: every \s of the reference's pattern as \p{White_Space}, every \S as
// \P{White_Space} (PCRE2's \s also matches U+180E, the reference's does not).
std::string compiled_pattern();
// Pieces this long or longer merge through the queue by rank, shorter ones by linear scans. Tests
// force either path on the calling thread; nullopt restores the built-in choice.
void set_long_piece_threshold_for_thread(std::optional<std::size_t> bytes);
// The byte-pair merge of one piece under the given ranks (every byte of the piece must have one),
// through the path the threshold picks: tests check both paths on made-up vocabularies.
std::vector<Rank> merge_with_ranks(const std::unordered_map<std::string, Rank>& ranks,
                                   std::string_view piece);
// How much text a TokenCounter gathers before it looks for settled pieces (64 KiB). Tests set
// it on the calling thread (1: after every part) to cut the text everywhere; nullopt restores it.
void set_counter_step_for_thread(std::optional<std::size_t> bytes);
// The model names of the loaded file, sorted.
std::vector<std::string> model_names(const Encoding& encoding);
}  // namespace detail

}  // namespace velkor::platform::tokens
