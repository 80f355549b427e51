/*
 * Redirects both descriptors from construction until stop(), which the text getters and the
 * destructor also call, so asking for either text ends the capture of both. In the arrays, index 0
 * belongs to descriptor 1 and index 1 to descriptor 2.
 */
#pragma once
// Captures what the process writes to file descriptors 1 and 2 (not just std::cout/std::cerr),
// by pointing them at temporary files until stop().

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velkor::testing {

class FdCapture {
 public:
  FdCapture() {
    // Text buffered before the capture goes to the real output first, or it would land in the
    // files.
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      char name[] = "/tmp/velkor-fd-XXXXXX";
      files_[i] = ::mkstemp(name);
      if (files_[i] < 0) throw std::runtime_error("mkstemp failed");
      ::unlink(name);
      saved_[i] = ::dup(i + 1);
      ::dup2(files_[i], i + 1);
    }
  }
  ~FdCapture() { stop(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptors; idempotent.
  void stop() {
    if (stopped_) return;
    // Text still in stdio buffers must reach the files before the descriptors are switched back.
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      out_[i] = read_all(files_[i]);
      ::close(files_[i]);
    }
    stopped_ = true;
  }
  const std::string& stdout_text() {
    stop();
    return out_[0];
  }
  const std::string& stderr_text() {
    stop();
    return out_[1];
  }

 private:
  // The duplicated descriptor shares this one's offset, which stands after the last write, hence
  // the seek to 0.
  static std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

  int files_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  std::string out_[2];
  bool stopped_ = false;
};

}  // namespace velkor::testing
