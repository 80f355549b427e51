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
// Pieces this long or longer merge through the heap, shorter ones by linear scans. Tests force
// either path on the calling thread; nullopt restores the built-in choice.
void set_heap_threshold_for_thread(std::optional<std::size_t> bytes);
// The model names of the loaded file, sorted.
std::vector<std::string> model_names(const Encoding& encoding);
}  // namespace detail

}  // namespace velkor::platform::tokens
