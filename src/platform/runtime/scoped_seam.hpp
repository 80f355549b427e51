#pragma once
// A test seam: a process-wide slot (returned by `Slot`) holding what a module calls, and the
// scope guard that puts a stand-in there and the previous value back when it ends.

#include <utility>

namespace velkor::platform::runtime {

template <typename T, T& (*Slot)()>
class ScopedSeam {
 public:
  explicit ScopedSeam(T value) : saved_(std::exchange(Slot(), std::move(value))) {}
  ~ScopedSeam() { Slot() = std::move(saved_); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  T saved_;
};

}  // namespace velkor::platform::runtime
