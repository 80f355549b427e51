// Regular files opened without blocking, and the strict UTF-8 text reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/text/text.hpp"

namespace velkor::platform::misc {

NotRegularFileError::NotRegularFileError(const std::string& path)
    : Error("Not a regular file: '" + path + "'") {}

// AT_FDCWD makes a relative target resolve against the current directory, as plain open() would.
ReadableFile::ReadableFile(const std::filesystem::path& target, std::string shown)
    : ReadableFile(AT_FDCWD, target.c_str(), shown.empty() ? target.string() : std::move(shown)) {}

ReadableFile::ReadableFile(int folder, const char* name, std::string shown)
    : shown_(shown.empty() ? std::string(name) : std::move(shown)) {
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for ever.
  fd_ = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    // A socket cannot be opened at all; it is still "not a regular file".
    const int err = errno;
    struct stat st{};
    // There is no descriptor to examine after a failed open, so the type is looked up by name.
    // errno was copied first because fstatat may overwrite it.
    if (err == ENXIO && ::fstatat(folder, name, &st, 0) == 0 && !S_ISREG(st.st_mode))
      throw NotRegularFileError(shown_);
    throw runtime::FileError(err, shown_);
  }
  struct stat st{};
  // The destructor does not run for an object whose constructor body throws here, so each failing
  // branch below closes fd_ before it throws.
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw runtime::FileError(err, shown_);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw runtime::FileError(EISDIR, shown_);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw NotRegularFileError(shown_);
  }
  // The size is fixed at opening: read_some() stops there even if the file grows later.
  size_ = static_cast<std::uint64_t>(st.st_size);
  left_ = size_;
}

// Fills out with up to max bytes, looping over short reads, and returns false once nothing is
// left. With 10 bytes left and max 4, calls give 4, 4 and 2 bytes, then false. A max of 0 also
// returns false, without using up any bytes.
bool ReadableFile::read_some(std::string& out, std::size_t max) {
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, max)));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw runtime::FileError(errno, shown_);
    }
    if (n == 0) break;  // the file shrank
    done += static_cast<std::size_t>(n);
  }
  // Fewer bytes than asked for means the end came early; zero makes later calls return false
  // without reading again.
  left_ = done < out.size() ? 0 : left_ - done;
  out.resize(done);
  return done > 0;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Follows symbolic links. A path that stat cannot examine is let through without an error, so
// returning does not prove that the file exists.
void refuse_special_file(const std::filesystem::path& target, const std::string& shown) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw runtime::FileError(EISDIR, shown);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(shown);
}

bool is_regular_file(const std::filesystem::path& target) {
  struct stat st{};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each round reads a block, checks its UTF-8, converts its newlines and hands the text on. The
// view given to piece points into a buffer reused by the next round, so piece must copy what it
// keeps. Pieces before a decoding error have already been delivered when it is thrown.
void read_text_pieces(const std::filesystem::path& target, const std::string& shown,
                      const std::function<void(std::string_view)>& piece, std::size_t buffer_size) {
  ReadableFile file(target, shown);
  buffer_size = std::max<std::size_t>(buffer_size, 1);
  // Room for a cut sequence (at most 3 bytes) carried in front of the next read.
  std::vector<char> buf(buffer_size + 4);
  std::size_t carried = 0;
  std::uint64_t offset = 0;  // file offset of buf[0]
  std::uint64_t left = file.size();
  // Lives across rounds so that a CR ending one block and an LF starting the next can be taken as
  // one newline.
  bool pending_cr = false;
  std::string out;
  while (true) {
    std::size_t got = 0;
    if (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_size));
      ssize_t n;
      do {
        n = ::read(file.fd(), buf.data() + carried, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw runtime::FileError(errno, file.shown());
      got = static_cast<std::size_t>(n);
      left -= got;
      if (got == 0) left = 0;  // the file shrank
    }
    // An empty file is final in the first round: it is checked as empty bytes and piece is not
    // called.
    const bool final = left == 0;
    const std::string_view bytes(buf.data(), carried + got);
    // valid is the length that can be decoded now. With buffer_size 4 and "abc" followed by a
    // 2-byte character, the first round has 4 bytes and valid is 3; the lone lead byte moves to
    // the front, offset becomes 3, and the next read completes it.
    const std::size_t valid = text::check_utf8_strict(bytes, offset, final);
    out.clear();
    text::append_universal_newlines(out, bytes.substr(0, valid), pending_cr);
    if (!out.empty()) piece(out);
    if (final) return;
    carried = bytes.size() - valid;
    std::memmove(buf.data(), buf.data() + valid, carried);
    offset += valid;
  }
}

std::string read_text(const std::filesystem::path& target, const std::string& shown,
                      std::size_t buffer_size) {
  std::string text;
  read_text_pieces(target, shown, [&](std::string_view p) { text.append(p); }, buffer_size);
  return text;
}

// Lines keep their '\n', except a last one that lacks it; an empty file gives no calls. The view
// is good only during the call.
void read_text_lines(const std::filesystem::path& target, const std::string& shown,
                     const std::function<void(std::string_view)>& line, std::size_t buffer_size) {
  std::string partial;
  read_text_pieces(
      target, shown,
      [&](std::string_view p) {
        std::size_t i = 0;
        while (i < p.size()) {
          const void* hit = std::memchr(p.data() + i, '\n', p.size() - i);
          if (!hit) {
            partial.append(p.substr(i));
            return;
          }
          const std::size_t end =
              static_cast<std::size_t>(static_cast<const char*>(hit) - p.data()) + 1;
          // A line lying wholly in one piece is passed on without copying. Pieces "ab\ncd" and
          // "ef\n" give "ab\n" directly, then "cdef\n" through partial.
          if (partial.empty()) {
            line(p.substr(i, end - i));
          } else {
            partial.append(p.substr(i, end - i));
            line(partial);
            partial.clear();
          }
          i = end;
        }
      },
      buffer_size);
  if (!partial.empty()) line(partial);
}

}  // namespace velkor::platform::misc
