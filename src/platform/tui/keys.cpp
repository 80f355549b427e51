// The byte decoder: keys (legacy, kitty, modifyOtherKeys), bracketed paste, mouse wheel, replies.
#include <charconv>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {

// Turns raw terminal input bytes into key, paste, wheel and reply events, with state kept between
// calls so that a sequence may be split anywhere. A call to feed() first expires stale input, then
// passes the bytes one at a time through byte() and step() to the handler of the current state.
// Complete CSI sequences are split into fields and handed to a decoder for their family, while
// keys from the various encodings meet in key(), which builds the final name. Handlers set the
// next state themselves, and byte() resets the Alt prefix and the collected bytes when a sequence
// ends. Deadlines are computed from the time of the last input, so the owner has to call expire()
// when one passes.
constexpr int SHIFT = 1, ALT = 2, CTRL = 4, SUPER = 8;
constexpr std::string_view PASTE_END = "\x1b[201~";

// Splits at `sep` and keeps empty parts, so positions stay meaningful. An empty part gives -1, and
// one that is not wholly a number or does not fit an int gives -2. Both are negative, which lets
// callers reject them with one test. The result holds at least one element: an empty string gives
// {-1}.
std::vector<int> numbers(std::string_view s, char sep) {
  std::vector<int> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    auto part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    int v = -1;
    if (!part.empty()) {
      auto r = std::from_chars(part.data(), part.data() + part.size(), v);
      if (r.ec != std::errc{} || r.ptr != part.data() + part.size()) v = -2;
    }
    out.push_back(v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Fields separated by ';', each with ':'-separated sub-fields.
std::vector<std::vector<int>> fields(std::string_view s) {
  // "97:65;2" becomes {{97, 65}, {2}}, and an empty parameter string becomes {{-1}}.
  std::vector<std::vector<int>> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(';', i);
    auto part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out.push_back(numbers(part, ':'));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// A kitty key code (or its shifted sub-field) that stands for a printable character: not a C0 or
// C1 control, DEL, a surrogate, beyond Unicode, or one of the private-use functional keys.
bool printable_code(int code) {
  // The negative markers from numbers() fail here too, so a missing or malformed sub-field needs
  // no check of its own.
  if (code < 0x20 || code > 0x10FFFF) return false;
  if (code >= 0x7F && code <= 0x9F) return false;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code < 57344 || code > 63743;
}

// Terminals send the modifier bits plus one, so 5 means 4, which is CTRL. The mask drops the
// higher bits, such as the lock keys: 133 gives 132, and 132 & 15 is again CTRL. Values of 1 or
// less, the missing-field markers among them, mean no modifier.
int mods_of(int m) {
  return m > 1 ? ((m - 1) & 15) : 0;
}

// Names for CSI n ~. Home and end have two numbers each because terminals differ. An unlisted
// number, such as 16 or 22 in the gaps between the function keys, gives an empty view, which the
// caller drops.
std::string_view tilde_name(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 4:
    case 8:
      return "end";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 5:
      return "pageup";
    case 6:
      return "pagedown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return {};
  }
}

// Shared by SS3 and CSI sequences, which use the same final letters: ESC O A and ESC [ A are both
// "up". The view refers to a string literal, so it can outlive the call.
std::string_view letter_name(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return {};
  }
}

}  // namespace

std::string clean_paste(std::string_view raw) {
  // The filter works on code points, not bytes: a UTF-8 continuation byte can lie in 0x80-0x9F,
  // and a byte filter would tear such characters apart while looking for C1 controls.
  std::u32string cps = text::decode_utf8(raw);
  std::u32string out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == U'\r') {
      out.push_back(U'\n');
      // The LF of a CR LF pair is skipped so that the pair gives one line break. A lone CR still
      // gives its own: "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
      continue;
    }
    if (c == U'\n' || c == U'\t') {
      out.push_back(c);
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

// The state machine behind KeyDecoder. Each byte goes to the handler of the current state; a
// handler says whether the sequence goes on, ended, or ended and the byte starts anew. The Alt
// prefix of an ESC lasts until its sequence ends, and is dropped there and nowhere else.
class KeyDecoder::Machine {
 public:
  explicit Machine(std::chrono::milliseconds escape_timeout) : escape_timeout_(escape_timeout) {}

  std::optional<Clock::time_point> deadline() const;
  void expire(Clock::time_point now, std::vector<InputEvent>& out);
  void feed(std::string_view bytes, Clock::time_point now, std::vector<InputEvent>& out);

 private:
  enum State : std::uint8_t { GROUND, ESC, CSI, SS3, STRING, STRING_ESC, MOUSE, PASTE };
  // MORE keeps the Alt prefix and the collected bytes, DONE clears them, and AGAIN clears them and
  // sends the same byte through step() once more. A handler must set state_ before it returns DONE
  // or AGAIN, since neither changes it.
  enum class Step : std::uint8_t { MORE, DONE, AGAIN };
  using Events = std::vector<InputEvent>;

  void byte(unsigned char c, Events& out);
  Step step(unsigned char c, Events& out);
  void end_sequence();

  // One handler per state.
  void ground(unsigned char c, Events& out);
  InputEvent control_key(unsigned char c) const;
  Step escape(unsigned char c, Events& out);
  Step ss3(unsigned char c, Events& out);
  Step csi(unsigned char c, Events& out);
  Step string(unsigned char c);
  Step string_escape(unsigned char c);
  Step x10_mouse(unsigned char c, Events& out);
  Step paste(unsigned char c, Events& out);

  // A complete CSI sequence, by family; each gives what it decoded, or nothing when it dropped
  // the sequence (or only changed the state).
  struct Csi {
    char prefix = 0;  // '<', '?', '>' or '=' before the parameters
    // This view and `params` point into seq_, so a Csi must not be used after end_sequence()
    // clears it.
    std::string_view intermediates;
    std::string_view params;
    std::vector<std::vector<int>> fields;
    // The first sub-field of field i, or `def` when the field is absent, empty or malformed. In
    // "CSI ;5~" field 0 holds -1, so num(0, def) gives `def`.
    int num(std::size_t i, int def) const {
      return i < fields.size() && !fields[i].empty() && fields[i][0] >= 0 ? fields[i][0] : def;
    }
  };
  std::optional<InputEvent> finish_csi(unsigned char final);
  std::optional<InputEvent> reply(const Csi& q, unsigned char final) const;
  std::optional<InputEvent> sgr_mouse(const Csi& q, unsigned char final) const;
  std::optional<InputEvent> tilde_key(const Csi& q);
  std::optional<InputEvent> kitty_key(int code, int shifted, int modifiers, int event) const;
  std::optional<InputEvent> letter_key(const Csi& q, unsigned char final);

  InputEvent key(std::string_view base, int mods, std::string character = {}) const;
  void emit_char(char32_t cp, Events& out) const;
  void flush_utf8(Events& out);
  void end_paste(Events& out);

  std::chrono::milliseconds escape_timeout_;
  State state_ = GROUND;
  // Read by key(), so whatever emits a key has to do so before end_sequence() clears this.
  bool alt_ = false;
  // Set once a CSI sequence has outgrown MAX_CSI; the rest is still consumed up to its final byte,
  // but nothing is decoded from it.
  bool csi_overflow_ = false;
  // Bytes of the open sequence: CSI parameters, the three mouse bytes, or a string's content,
  // which is kept just to measure its length.
  std::string seq_;
  std::string utf8_;
  // Continuation bytes still to come for the character in utf8_; above zero, GROUND has something
  // pending and a deadline.
  std::size_t utf8_need_ = 0;
  std::string paste_;
  bool paste_truncated_ = false;
  // The latest bytes that did not fit in paste_, at most as many as the end marker has, so the
  // marker can still be found in an oversized paste.
  std::string paste_tail_;
  // Time of the last non-empty feed(), from which both timeouts run.
  Clock::time_point last_{};
};

// The timeout is held between 10 ms and 1 s: 0 would let a pending ESC expire before the rest of
// an arrow key arrives in a later read, and a huge value would hold back a lone Escape press.
KeyDecoder::KeyDecoder(std::chrono::milliseconds escape_timeout)
    : m_(std::make_unique<Machine>(std::clamp(escape_timeout, std::chrono::milliseconds(10),
                                              std::chrono::milliseconds(1000)))) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Machine to
// delete it. A moved-from decoder has no machine, so it may only be destroyed or assigned to.
KeyDecoder::~KeyDecoder() = default;
KeyDecoder::KeyDecoder(KeyDecoder&&) noexcept = default;
KeyDecoder& KeyDecoder::operator=(KeyDecoder&&) noexcept = default;

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
  return m_->deadline();
}

std::vector<InputEvent> KeyDecoder::expire(Clock::time_point now) {
  std::vector<InputEvent> out;
  m_->expire(now, out);
  return out;
}

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
  std::vector<InputEvent> out;
  m_->feed(bytes, now, out);
  return out;
}

// A paste gets its own longer limit, since its data may come with pauses. In GROUND only a
// half-received UTF-8 character is waiting; without one there is no deadline.
std::optional<KeyDecoder::Clock::time_point> KeyDecoder::Machine::deadline() const {
  if (state_ == PASTE) return last_ + PASTE_TIMEOUT;
  if (state_ == GROUND && utf8_need_ == 0) return std::nullopt;
  return last_ + escape_timeout_;
}

void KeyDecoder::Machine::expire(Clock::time_point now, Events& out) {
  auto d = deadline();
  // A deadline that equals `now` has passed, so a caller that sleeps until exactly that time makes
  // progress.
  if (!d || now < *d) return;
  if (state_ == PASTE) {
    end_paste(out);
    return;
  }
  // key() must run before end_sequence() below, because alt_ turns a pending ESC ESC into
  // "alt+escape".
  if (state_ == ESC) out.push_back(key("escape", 0));
  // Anything else incomplete is dropped; a partial UTF-8 character is shown as U+FFFD.
  if (utf8_need_) flush_utf8(out);
  state_ = GROUND;
  end_sequence();
}

void KeyDecoder::Machine::feed(std::string_view bytes, Clock::time_point now, Events& out) {
  // Old input is settled before new bytes are read. With a 50 ms timeout, ESC followed 60 ms later
  // by "[" gives "escape" and then the character "[", not the start of a CSI sequence.
  expire(now, out);
  for (unsigned char c : bytes) byte(c, out);
  // The bytes of one call share one time. An empty call leaves last_ alone, so polling without
  // data does not push the deadline back.
  if (!bytes.empty()) last_ = now;
}

void KeyDecoder::Machine::byte(unsigned char c, Events& out) {
  switch (step(c, out)) {
    case Step::MORE:
      return;
    case Step::DONE:
      end_sequence();
      return;
    case Step::AGAIN:
      // The reset comes before the replay, so that an Alt prefix of the ended sequence does not
      // stick to the replayed byte. The recursion goes one level deep: string_escape() is the
      // source of AGAIN, and it has already moved to GROUND, whose step gives MORE.
      end_sequence();
      byte(c, out);
      return;
  }
}

KeyDecoder::Machine::Step KeyDecoder::Machine::step(unsigned char c, Events& out) {
  switch (state_) {
    case GROUND:
      ground(c, out);
      return Step::MORE;
    case ESC:
      return escape(c, out);
    case SS3:
      return ss3(c, out);
    case CSI:
      return csi(c, out);
    case STRING:
      return string(c);
    case STRING_ESC:
      return string_escape(c);
    case MOUSE:
      return x10_mouse(c, out);
    case PASTE:
      return paste(c, out);
  }
  return Step::DONE;
}

// state_ is left alone on purpose: a handler may already have chosen ESC, MOUSE or PASTE as the
// next state, and that choice has to survive the reset.
void KeyDecoder::Machine::end_sequence() {
  alt_ = false;
  seq_.clear();
}

InputEvent KeyDecoder::Machine::key(std::string_view base, int mods, std::string character) const {
  // Alt from an ESC prefix is merged into the modifiers first, so it counts both for the name and
  // for the test on `character` below.
  if (alt_) mods |= ALT;
  std::string name;
  // The prefixes come in this fixed order, so one combination has one spelling: CTRL with SHIFT is
  // "ctrl+shift+" whatever encoding it came in.
  if (mods & CTRL) name += "ctrl+";
  if (mods & ALT) name += "alt+";
  if (mods & SHIFT) name += "shift+";
  if (mods & SUPER) name += "super+";
  name += base;
  InputEvent ev;
  ev.kind = InputEvent::KEY;
  ev.key = std::move(name);
  // A key with a modifier carries no printable character, so "ctrl+s" or "alt+a" is not taken for
  // text to insert.
  if (mods == 0) ev.character = std::move(character);
  return ev;
}

void KeyDecoder::Machine::emit_char(char32_t cp, Events& out) const {
  std::string s;
  text::append_utf8(s, cp);
  out.push_back(key(s, 0, s));
}

void KeyDecoder::Machine::flush_utf8(Events& out) {
  // Collected bytes of one character; an incomplete or invalid one becomes U+FFFD.
  auto cps = text::decode_utf8(utf8_);
  // The pending count is tested before it is reset below, since it tells that the character was
  // cut short. However many code points the bad bytes decode to, one U+FFFD is emitted.
  if (utf8_need_ != 0 || cps.size() != 1) cps = U"\uFFFD";
  utf8_.clear();
  utf8_need_ = 0;
  emit_char(cps[0], out);
}

// Reached from the end marker and from the timeout, so it does the whole reset itself, including
// the return to GROUND. The truncated flag is copied into the event before it is cleared.
void KeyDecoder::Machine::end_paste(Events& out) {
  InputEvent ev;
  ev.kind = InputEvent::PASTE;
  ev.text = clean_paste(paste_);
  ev.truncated = paste_truncated_;
  paste_.clear();
  // clear() keeps the capacity, which may be many megabytes after a large paste; this asks for it
  // to be given back.
  paste_.shrink_to_fit();
  paste_tail_.clear();
  paste_truncated_ = false;
  state_ = GROUND;
  end_sequence();
  out.push_back(std::move(ev));
}

// ---- the states ----

KeyDecoder::Machine::Step KeyDecoder::Machine::escape(unsigned char c, Events& out) {
  switch (c) {
    case '[':
      state_ = CSI;
      seq_.clear();
      // A fresh sequence must not inherit the overflow of an earlier one, or it would be consumed
      // without effect.
      csi_overflow_ = false;
      return Step::MORE;
    case 'O':
      state_ = SS3;
      return Step::MORE;
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      state_ = STRING;
      seq_.clear();
      return Step::MORE;
    case 0x1b:
      if (alt_) out.push_back(key("escape", 0));  // ESC ESC ESC: the first pair is alt+escape
      // The state stays ESC, so the next byte still chooses the kind of sequence: ESC ESC [ A
      // gives "alt+up".
      alt_ = true;
      return Step::MORE;
    default:
      // ESC before an ordinary byte: that key with Alt.
      state_ = GROUND;
      // Set before ground() runs, because the key is built inside that call: ESC followed by "a"
      // gives "alt+a".
      alt_ = true;
      ground(c, out);
      return Step::DONE;
  }
}

KeyDecoder::Machine::Step KeyDecoder::Machine::ss3(unsigned char c, Events& out) {
  // SS3 carries a single byte and no parameters, so the sequence ends here whether the letter is
  // known or not; ESC O P is "f1".
  state_ = GROUND;
  auto name = letter_name(static_cast<char>(c));
  if (!name.empty()) out.push_back(key(name, 0));
  return Step::DONE;
}

KeyDecoder::Machine::Step KeyDecoder::Machine::csi(unsigned char c, Events& out) {
  if (c >= 0x40 && c <= 0x7E) {
    // GROUND is set before finish_csi(), which may replace it with MOUSE or PASTE; set afterwards,
    // it would cancel those modes and their data would be read as typed keys.
    state_ = GROUND;
    if (!csi_overflow_)
      if (auto ev = finish_csi(c)) out.push_back(std::move(*ev));
    return Step::DONE;
  }
  if (c < 0x20 || c > 0x3F) {  // not a parameter or intermediate byte: abandon the sequence
    // An ESC inside a sequence starts the next one, so it moves to ESC instead of being lost with
    // the abandoned bytes.
    state_ = c == 0x1b ? ESC : GROUND;
    return Step::DONE;
  }
  if (seq_.size() >= MAX_CSI) {
    // Collecting goes on from an empty buffer, which bounds memory while the sequence is still
    // swallowed up to its final byte. Leaving at this point would turn its remaining digits into
    // typed characters.
    csi_overflow_ = true;
    seq_.clear();
  }
  seq_.push_back(static_cast<char>(c));
  return Step::MORE;
}

// OSC, DCS, APC, PM, SOS: ended by BEL or ST; the content is never a key.
KeyDecoder::Machine::Step KeyDecoder::Machine::string(unsigned char c) {
  if (c == 0x07) {
    state_ = GROUND;
    return Step::DONE;
  }
  if (c == 0x1b) {
    state_ = STRING_ESC;
    return Step::MORE;
  }
  seq_.push_back(static_cast<char>(c));
  if (seq_.size() > MAX_STRING) {  // abandoned: what follows is read as ordinary input
    state_ = GROUND;
    return Step::DONE;
  }
  return Step::MORE;
}

KeyDecoder::Machine::Step KeyDecoder::Machine::string_escape(unsigned char c) {
  // GROUND has to be set before AGAIN is returned: byte() replays into the current state, and
  // staying in STRING_ESC would recurse without end.
  state_ = GROUND;
  return c == '\\' ? Step::DONE : Step::AGAIN;
}

KeyDecoder::Machine::Step KeyDecoder::Machine::x10_mouse(unsigned char c, Events& out) {
  seq_.push_back(static_cast<char>(c));
  if (seq_.size() < 3) return Step::MORE;
  // The button byte is offset by 32 and the 1-based coordinates by 32 as well, so subtracting 33
  // gives 0-based cells. The bytes 0x60 0x21 0x22 mean button 64, cell (0, 1), wheel up.
  int b = static_cast<unsigned char>(seq_[0]) - 32;
  int x = static_cast<unsigned char>(seq_[1]) - 33, y = static_cast<unsigned char>(seq_[2]) - 33;
  // Clears the shift, meta and ctrl bits, so a wheel turn with a modifier held is still a wheel
  // turn: 68 becomes 64.
  int base = b & ~(4 | 8 | 16);
  if (base == 64 || base == 65) {
    InputEvent ev;
    ev.kind = InputEvent::WHEEL;
    ev.delta = base == 64 ? -1 : 1;
    ev.x = x;
    ev.y = y;
    out.push_back(ev);
  }
  // All three bytes are consumed for other buttons too; otherwise a click's coordinates would
  // appear as typed characters.
  state_ = GROUND;
  return Step::DONE;
}

KeyDecoder::Machine::Step KeyDecoder::Machine::paste(unsigned char c, Events& out) {
  // The room for the end marker lets a paste of exactly MAX_PASTE bytes finish without being
  // marked as truncated. Past that, memory stops growing.
  if (paste_.size() < MAX_PASTE + PASTE_END.size()) {
    paste_.push_back(static_cast<char>(c));
  } else {
    paste_truncated_ = true;
    paste_tail_.push_back(static_cast<char>(c));
    if (paste_tail_.size() > PASTE_END.size())
      paste_tail_.erase(0, paste_tail_.size() - PASTE_END.size());
  }
  // The marker ends in "~", so other bytes skip the search.
  if (c != '~') return Step::MORE;
  if (!paste_truncated_ && paste_.ends_with(PASTE_END)) {
    paste_.resize(paste_.size() - PASTE_END.size());
    if (paste_.size() > MAX_PASTE) {
      paste_.resize(MAX_PASTE);
      paste_truncated_ = true;
    }
    end_paste(out);
    return Step::DONE;
  }
  if (paste_truncated_) {
    // The marker may straddle the two buffers, say three bytes at the end of paste_ and three in
    // the tail, so the end of one is joined to the other before comparing. Cutting paste_ to
    // MAX_PASTE then also removes the marker's first part.
    std::string tail =
        paste_.substr(paste_.size() - std::min(paste_.size(), PASTE_END.size())) + paste_tail_;
    if (tail.ends_with(PASTE_END)) {
      if (paste_.size() > MAX_PASTE) paste_.resize(MAX_PASTE);
      end_paste(out);
      out.back().truncated = true;
      return Step::DONE;
    }
  }
  return Step::MORE;
}

void KeyDecoder::Machine::ground(unsigned char c, Events& out) {
  if (utf8_need_) {
    // Continuation bytes match 10xxxxxx. The character is emitted when the last expected one
    // arrives.
    if ((c & 0xC0) == 0x80) {
      utf8_.push_back(static_cast<char>(c));
      if (--utf8_need_ == 0) flush_utf8(out);
      return;
    }
    flush_utf8(out);  // cut short: U+FFFD, then this byte on its own
  }
  if (c == 0x1b) {
    state_ = ESC;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
    out.push_back(control_key(c));
    return;
  }
  if (c < 0x80) {
    emit_char(c, out);
    return;
  }
  // The lead byte tells how many bytes follow: 0xC3 has one, 0xE2 two, 0xF0 three. A stray
  // continuation byte or 0xF8 and above gives 0 and is shown at once as U+FFFD.
  std::size_t need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) {
    emit_char(0xFFFD, out);
    return;
  }
  utf8_.assign(1, static_cast<char>(c));
  utf8_need_ = need;
}

// A C0 control byte or DEL on its own: enter, tab, backspace, or ctrl with a letter or sign.
InputEvent KeyDecoder::Machine::control_key(unsigned char c) const {
  switch (c) {
    case 0x0d:
      return key("enter", 0);
    case 0x09:
      return key("tab", 0);
    case 0x7f:
      return key("backspace", 0);
    case 0x00:
      return key("space", CTRL);
    case 0x1c:
      return key("\\", CTRL);
    case 0x1d:
      return key("]", CTRL);
    case 0x1e:
      return key("^", CTRL);
    case 0x1f:
      return key("_", CTRL);
    default:  // 0x01-0x1a, LF (ctrl+j) and BS (ctrl+h) among them
      // Byte 0x13 is 19, and 'a' + 19 - 1 is 's', so it gives "ctrl+s".
      return key(std::string(1, static_cast<char>('a' + c - 1)), CTRL);
  }
}

// ---- CSI families ----

std::optional<InputEvent> KeyDecoder::Machine::finish_csi(unsigned char final) {
  Csi q;
  std::string_view s = seq_;
  if (!s.empty() && (s[0] == '<' || s[0] == '?' || s[0] == '>' || s[0] == '=')) {
    q.prefix = s[0];
    s.remove_prefix(1);
  }
  // Intermediates are peeled off the end, the view growing backwards by one byte a turn. For
  // "?2026;1$" with final "y", the prefix is "?", the intermediates are "$" and the parameters
  // "2026;1".
  while (!s.empty() && s.back() >= 0x20 && s.back() <= 0x2F) {
    q.intermediates = std::string_view(s.data() + s.size() - 1, q.intermediates.size() + 1);
    s.remove_suffix(1);
  }
  q.params = s;
  q.fields = fields(s);

  if (q.prefix == '?') return reply(q, final);
  if (q.prefix == '<') return sgr_mouse(q, final);
  // Comes after the two prefixes that are understood and before the key decoders, so that a
  // private or intermediate-bearing sequence is not mistaken for a key with the same final byte.
  if (q.prefix != 0 || !q.intermediates.empty()) return std::nullopt;
  if (final == 'M' && s.empty()) {  // X10 mouse: three raw bytes follow
    // csi() returns DONE after this, which empties seq_, so the mouse handler counts its three
    // bytes from zero.
    state_ = MOUSE;
    return std::nullopt;
  }
  if (final == '~') return tilde_key(q);
  if (final == 'u') {
    if (q.fields.empty() || q.fields[0].empty() || q.fields[0][0] < 0) return std::nullopt;
    const auto& f = q.fields;
    // -1 stands for no shifted code; kitty_key() then works out the shifted letter itself.
    int shifted = f[0].size() > 1 ? f[0][1] : -1;
    int m = f.size() > 1 && !f[1].empty() && f[1][0] > 0 ? f[1][0] : 1;
    // A missing event type means a press. Repeats, type 2, pass as further key events.
    int event = f.size() > 1 && f[1].size() > 1 ? f[1][1] : 1;
    return kitty_key(f[0][0], shifted, m, event);
  }
  return letter_key(q, final);
}

// Replies to the queries the driver sends: primary device attributes, kitty flags, DECRQM 2026.
std::optional<InputEvent> KeyDecoder::Machine::reply(const Csi& q, unsigned char final) const {
  InputEvent ev;
  if (final == 'c') {
    ev.kind = InputEvent::REPLY_DA1;
  } else if (final == 'u') {
    ev.kind = InputEvent::REPLY_KITTY;
    // Missing flags read as 0, the same as a terminal with no enhancement turned on.
    ev.value = q.num(0, 0);
  } else if (final == 'y' && q.intermediates == "$" && q.num(0, 0) == 2026) {
    ev.kind = InputEvent::REPLY_SYNC;
    ev.value = q.num(1, 0);
  } else {
    return std::nullopt;
  }
  return ev;
}

std::optional<InputEvent> KeyDecoder::Machine::sgr_mouse(const Csi& q, unsigned char final) const {
  if (final != 'M' && final != 'm') return std::nullopt;
  // Same modifier bits as in the X10 form, but here the button is a decimal number without an
  // offset.
  int b = q.num(0, 0) & ~(4 | 8 | 16);
  if (b != 64 && b != 65) return std::nullopt;  // only the wheel is used
  InputEvent ev;
  ev.kind = InputEvent::WHEEL;
  ev.delta = b == 64 ? -1 : 1;
  // Coordinates are 1-based, and a missing one defaults to 1, the first cell. CSI < 64;10;5 M
  // gives delta -1 at (9, 4).
  ev.x = q.num(1, 1) - 1;
  ev.y = q.num(2, 1) - 1;
  return ev;
}

std::optional<InputEvent> KeyDecoder::Machine::tilde_key(const Csi& q) {
  int n = q.num(0, -1);
  if (n == 200) {  // bracketed paste begins
    // This replaces the GROUND that csi() has just set, so the next byte already goes to paste().
    // The buffers are cleared so that the new paste starts empty.
    state_ = PASTE;
    paste_.clear();
    paste_tail_.clear();
    paste_truncated_ = false;
    return std::nullopt;
  }
  if (n == 27) {  // modifyOtherKeys: CSI 27 ; m ; code ~
    int code = q.num(2, -1);
    if (code < 0) return std::nullopt;
    // kitty_key() expects modifiers with the added one and takes it off again, hence the + 1. CSI
    // 27;5;97~ goes from 5 to 4 and back to 5, and ends as "ctrl+a".
    return kitty_key(code, -1, mods_of(q.num(1, 1)) + 1, 1);
  }
  auto name = tilde_name(n);
  if (name.empty()) return std::nullopt;
  return key(name, mods_of(q.num(1, 1)));
}

// CSI code:shifted ; modifiers:event u
std::optional<InputEvent> KeyDecoder::Machine::kitty_key(int code, int shifted, int modifiers,
                                                         int event) const {
  if (event == 3) return std::nullopt;  // key release
  int mods = mods_of(modifiers);
  // These codes are handled before printable_code(), which would reject them as controls or
  // private-use values. They keep SHIFT in the name, as in "shift+tab".
  switch (code) {
    case 13:
    case 57414:
      return key("enter", mods);
    case 9:
      return key("tab", mods);
    case 27:
      return key("escape", mods);
    case 127:
      return key("backspace", mods);
    default:
      break;
  }
  if (!printable_code(code)) return std::nullopt;  // controls, private-use keys we do not name
  char32_t cp = static_cast<char32_t>(code);
  if (mods & SHIFT) {
    // Shift with a printable base names the shifted character, never "shift+a". The shifted
    // sub-field comes from outside like the code: anything but a printable character gives the
    // base key.
    if (printable_code(shifted))
      cp = static_cast<char32_t>(shifted);
    else if (cp >= U'a' && cp <= U'z')
      cp = cp - U'a' + U'A';
    // SHIFT is already expressed by the character. 97:65 with modifiers 2 gives "A" with its
    // character, as a legacy terminal would; with modifiers 6 it gives "ctrl+A".
    mods &= ~SHIFT;
  }
  std::string ch;
  text::append_utf8(ch, cp);
  // A plain space keeps the key " " and its character, while one with modifiers is spelled out, as
  // in "ctrl+space", the name control_key() gives to byte 0x00.
  return key(ch == " " && mods ? std::string_view("space") : std::string_view(ch), mods, ch);
}

std::optional<InputEvent> KeyDecoder::Machine::letter_key(const Csi& q, unsigned char final) {
  // CSI Z is the legacy back-tab; it gets the same name as a kitty Tab with Shift.
  if (final == 'Z' && q.params.empty()) return key("tab", SHIFT);
  auto name = letter_name(static_cast<char>(final));
  if (name.empty()) return std::nullopt;  // unknown: consumed and dropped
  // The modifier is the second field, as in CSI 1;5C for "ctrl+right"; plain CSI C has none and
  // defaults to 1, no modifier.
  return key(name, mods_of(q.num(1, 1)));
}

}  // namespace velkor::platform::tui
