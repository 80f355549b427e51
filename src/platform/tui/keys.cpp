// The byte decoder: keys (legacy, kitty, modifyOtherKeys), bracketed paste, mouse wheel, replies.
#include <charconv>

#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace {

constexpr int SHIFT = 1, ALT = 2, CTRL = 4, SUPER = 8;
constexpr std::string_view PASTE_END = "\x1b[201~";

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
  if (code < 0x20 || code > 0x10FFFF) return false;
  if (code >= 0x7F && code <= 0x9F) return false;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code < 57344 || code > 63743;
}

int mods_of(int m) {
  return m > 1 ? ((m - 1) & 15) : 0;
}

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
  std::u32string cps = text::decode_utf8(raw);
  std::u32string out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == U'\r') {
      out.push_back(U'\n');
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

KeyDecoder::KeyDecoder(std::chrono::milliseconds escape_timeout)
    : escape_timeout_(std::clamp(escape_timeout, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1000))) {}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
  if (state_ == PASTE) return last_ + PASTE_TIMEOUT;
  if (state_ == GROUND && utf8_need_ == 0) return std::nullopt;
  return last_ + escape_timeout_;
}

std::vector<InputEvent> KeyDecoder::expire(Clock::time_point now) {
  std::vector<InputEvent> out;
  auto d = deadline();
  if (!d || now < *d) return out;
  if (state_ == PASTE) {
    end_paste(out);
    return out;
  }
  if (state_ == ESC) {
    emit_key("escape", alt_ ? ALT : 0, "", out);
  }
  // Anything else incomplete is dropped; a partial UTF-8 character is shown as U+FFFD.
  if (utf8_need_) flush_utf8(out);
  state_ = GROUND;
  alt_ = false;
  seq_.clear();
  return out;
}

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
  std::vector<InputEvent> out = expire(now);
  for (unsigned char c : bytes) byte(c, out);
  if (!bytes.empty()) last_ = now;
  return out;
}

void KeyDecoder::emit_key(std::string base, int mods, std::string character,
                          std::vector<InputEvent>& out) {
  if (alt_) mods |= ALT;
  alt_ = false;
  std::string name;
  if (mods & CTRL) name += "ctrl+";
  if (mods & ALT) name += "alt+";
  if (mods & SHIFT) name += "shift+";
  if (mods & SUPER) name += "super+";
  name += base;
  InputEvent ev;
  ev.kind = InputEvent::KEY;
  ev.key = std::move(name);
  if (mods == 0) ev.character = std::move(character);
  out.push_back(std::move(ev));
}

void KeyDecoder::emit_char(char32_t cp, std::vector<InputEvent>& out) {
  std::string s;
  text::append_utf8(s, cp);
  emit_key(s, 0, s, out);
}

void KeyDecoder::flush_utf8(std::vector<InputEvent>& out) {
  // Collected bytes of one character; an incomplete or invalid one becomes U+FFFD.
  auto cps = text::decode_utf8(utf8_);
  if (utf8_need_ != 0 || cps.size() != 1) cps = U"\uFFFD";
  utf8_.clear();
  utf8_need_ = 0;
  emit_char(cps[0], out);
}

void KeyDecoder::end_paste(std::vector<InputEvent>& out) {
  InputEvent ev;
  ev.kind = InputEvent::PASTE;
  ev.text = clean_paste(paste_);
  ev.truncated = paste_truncated_;
  paste_.clear();
  paste_.shrink_to_fit();
  paste_tail_.clear();
  paste_truncated_ = false;
  state_ = GROUND;
  alt_ = false;
  out.push_back(std::move(ev));
}

void KeyDecoder::byte(unsigned char c, std::vector<InputEvent>& out) {
  switch (state_) {
    case GROUND:
      ground(c, out);
      return;
    case ESC:
      if (c == '[') {
        state_ = CSI;
        seq_.clear();
        csi_overflow_ = false;
      } else if (c == 'O') {
        state_ = SS3;
      } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
        state_ = STRING;
        seq_.clear();
        alt_ = false;
      } else if (c == 0x1b) {
        if (alt_) {  // ESC ESC ESC: the first pair is alt+escape
          emit_key("escape", ALT, "", out);
        }
        alt_ = true;
      } else {
        state_ = GROUND;
        alt_ = true;
        ground(c, out);
        alt_ = false;
      }
      return;
    case SS3: {
      state_ = GROUND;
      auto name = letter_name(static_cast<char>(c));
      if (!name.empty()) emit_key(std::string(name), 0, "", out);
      alt_ = false;
      return;
    }
    case CSI:
      if (c >= 0x40 && c <= 0x7E) {
        state_ = GROUND;
        if (csi_overflow_) {
          alt_ = false;
          seq_.clear();
          return;
        }
        finish_csi(c, out);
        seq_.clear();
        return;
      }
      if (c < 0x20 || c > 0x3F) {  // not a parameter or intermediate byte: abandon the sequence
        state_ = GROUND;
        alt_ = false;
        seq_.clear();
        if (c == 0x1b) state_ = ESC;
        return;
      }
      if (seq_.size() >= MAX_CSI) {
        csi_overflow_ = true;
        seq_.clear();
      }
      seq_.push_back(static_cast<char>(c));
      return;
    case STRING:
      // OSC, DCS, APC, PM, SOS: ended by BEL or ST; the content is never a key.
      if (c == 0x07) {
        state_ = GROUND;
      } else if (c == 0x1b) {
        state_ = STRING_ESC;
      } else {
        seq_.push_back(static_cast<char>(c));
        if (seq_.size() > MAX_STRING) {  // abandoned: what follows is read as ordinary input
          state_ = GROUND;
          seq_.clear();
        }
      }
      return;
    case STRING_ESC:
      state_ = GROUND;
      seq_.clear();
      if (c != '\\') byte(c, out);
      return;
    case MOUSE:
      seq_.push_back(static_cast<char>(c));
      if (seq_.size() == 3) {
        int b = static_cast<unsigned char>(seq_[0]) - 32;
        int x = static_cast<unsigned char>(seq_[1]) - 33,
            y = static_cast<unsigned char>(seq_[2]) - 33;
        int base = b & ~(4 | 8 | 16);
        if (base == 64 || base == 65) {
          InputEvent ev;
          ev.kind = InputEvent::WHEEL;
          ev.delta = base == 64 ? -1 : 1;
          ev.x = x;
          ev.y = y;
          out.push_back(ev);
        }
        state_ = GROUND;
        alt_ = false;
        seq_.clear();
      }
      return;
    case PASTE:
      if (paste_.size() < MAX_PASTE + PASTE_END.size()) {
        paste_.push_back(static_cast<char>(c));
      } else {
        paste_truncated_ = true;
        paste_tail_.push_back(static_cast<char>(c));
        if (paste_tail_.size() > PASTE_END.size())
          paste_tail_.erase(0, paste_tail_.size() - PASTE_END.size());
      }
      if (c == '~') {
        if (!paste_truncated_ && paste_.ends_with(PASTE_END)) {
          paste_.resize(paste_.size() - PASTE_END.size());
          if (paste_.size() > MAX_PASTE) {
            paste_.resize(MAX_PASTE);
            paste_truncated_ = true;
          }
          end_paste(out);
        } else if (paste_truncated_) {
          std::string tail =
              paste_.substr(paste_.size() - std::min(paste_.size(), PASTE_END.size())) +
              paste_tail_;
          if (tail.ends_with(PASTE_END)) {
            if (paste_.size() > MAX_PASTE) paste_.resize(MAX_PASTE);
            end_paste(out);
            out.back().truncated = true;
          }
        }
      }
      return;
  }
}

void KeyDecoder::ground(unsigned char c, std::vector<InputEvent>& out) {
  if (utf8_need_) {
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
    switch (c) {
      case 0x0d:
        emit_key("enter", 0, "", out);
        return;
      case 0x0a:
        emit_key("j", CTRL, "", out);
        return;
      case 0x09:
        emit_key("tab", 0, "", out);
        return;
      case 0x7f:
        emit_key("backspace", 0, "", out);
        return;
      case 0x08:
        emit_key("h", CTRL, "", out);
        return;
      case 0x00:
        emit_key("space", CTRL, "", out);
        return;
      case 0x1c:
        emit_key("\\", CTRL, "", out);
        return;
      case 0x1d:
        emit_key("]", CTRL, "", out);
        return;
      case 0x1e:
        emit_key("^", CTRL, "", out);
        return;
      case 0x1f:
        emit_key("_", CTRL, "", out);
        return;
      default:
        emit_key(std::string(1, static_cast<char>('a' + c - 1)), CTRL, "", out);
        return;
    }
  }
  if (c < 0x80) {
    emit_char(c, out);
    return;
  }
  std::size_t need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) {
    emit_char(0xFFFD, out);
    return;
  }
  utf8_.assign(1, static_cast<char>(c));
  utf8_need_ = need;
}

void KeyDecoder::finish_csi(unsigned char final, std::vector<InputEvent>& out) {
  std::string_view s = seq_;
  char prefix = 0;
  if (!s.empty() && (s[0] == '<' || s[0] == '?' || s[0] == '>' || s[0] == '=')) {
    prefix = s[0];
    s.remove_prefix(1);
  }
  std::string_view inter;
  while (!s.empty() && s.back() >= 0x20 && s.back() <= 0x2F) {
    inter = std::string_view(s.data() + s.size() - 1, inter.size() + 1);
    s.remove_suffix(1);
  }
  auto f = fields(s);
  auto num = [&](std::size_t i, int def) {
    return i < f.size() && !f[i].empty() && f[i][0] >= 0 ? f[i][0] : def;
  };

  if (prefix == '?') {
    InputEvent ev;
    if (final == 'c') {
      ev.kind = InputEvent::REPLY_DA1;
    } else if (final == 'u') {
      ev.kind = InputEvent::REPLY_KITTY;
      ev.value = num(0, 0);
    } else if (final == 'y' && inter == "$") {
      ev.kind = InputEvent::REPLY_SYNC;
      if (num(0, 0) != 2026) return;
      ev.value = num(1, 0);
    } else {
      alt_ = false;
      return;
    }
    alt_ = false;
    out.push_back(ev);
    return;
  }
  if (prefix == '<') {
    if (final == 'M' || final == 'm') {
      int b = num(0, 0) & ~(4 | 8 | 16);
      if (b == 64 || b == 65) {
        InputEvent ev;
        ev.kind = InputEvent::WHEEL;
        ev.delta = b == 64 ? -1 : 1;
        ev.x = num(1, 1) - 1;
        ev.y = num(2, 1) - 1;
        out.push_back(ev);
      }
    }
    alt_ = false;
    return;
  }
  if (prefix != 0 || !inter.empty()) {
    alt_ = false;
    return;
  }
  if (final == 'M' && s.empty()) {
    state_ = MOUSE;
    seq_.clear();
    return;
  }
  if (final == '~') {
    int n = num(0, -1);
    if (n == 200) {
      state_ = PASTE;
      alt_ = false;
      paste_.clear();
      paste_tail_.clear();
      paste_truncated_ = false;
      return;
    }
    if (n == 27) {  // modifyOtherKeys: CSI 27 ; m ; code ~
      int m = mods_of(num(1, 1));
      int code = num(2, -1);
      if (code < 0) {
        alt_ = false;
        return;
      }
      f = {{code}, {m + 1}};
      final = 'u';
    } else {
      auto name = tilde_name(n);
      if (name.empty()) {
        alt_ = false;
        return;
      }
      emit_key(std::string(name), mods_of(num(1, 1)), "", out);
      return;
    }
  }
  if (final == 'u') {
    if (f.empty() || f[0].empty() || f[0][0] < 0) {
      alt_ = false;
      return;
    }
    int code = f[0][0];
    int shifted = f[0].size() > 1 ? f[0][1] : -1;
    int m = f.size() > 1 && !f[1].empty() && f[1][0] > 0 ? f[1][0] : 1;
    int event = f.size() > 1 && f[1].size() > 1 ? f[1][1] : 1;
    if (event == 3) {  // key release
      alt_ = false;
      return;
    }
    int mods = mods_of(m);
    switch (code) {
      case 13:
      case 57414:
        emit_key("enter", mods, "", out);
        return;
      case 9:
        emit_key("tab", mods, "", out);
        return;
      case 27:
        emit_key("escape", mods, "", out);
        return;
      case 127:
        emit_key("backspace", mods, "", out);
        return;
      default:
        break;
    }
    if (!printable_code(code)) {
      alt_ = false;  // controls and the private-use functional keys we do not name
      return;
    }
    char32_t cp = static_cast<char32_t>(code);
    if (mods & SHIFT) {
      // Shift with a printable base names the shifted character, never "shift+a". The shifted
      // sub-field comes from outside like the code: anything but a printable character gives the
      // base key.
      if (printable_code(shifted))
        cp = static_cast<char32_t>(shifted);
      else if (cp >= U'a' && cp <= U'z')
        cp = cp - U'a' + U'A';
      mods &= ~SHIFT;
    }
    std::string ch;
    text::append_utf8(ch, cp);
    emit_key(ch == " " && mods ? std::string("space") : ch, mods, ch, out);
    return;
  }
  if (final == 'Z' && s.empty()) {
    emit_key("tab", SHIFT, "", out);
    return;
  }
  auto name = letter_name(static_cast<char>(final));
  if (!name.empty()) {
    emit_key(std::string(name), mods_of(num(1, 1)), "", out);
    return;
  }
  alt_ = false;  // unknown: consumed and dropped
}

}  // namespace velkor::platform::tui
