#pragma once
// The message of the E that fn throws, or "" when it throws none; any other exception propagates.

#include <exception>
#include <string>

namespace velkor::testing {

template <class E = std::exception, class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace velkor::testing
