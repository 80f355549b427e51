/*
 * Gives run_until_complete a result: a void wrapper coroutine stores it in the caller's optional,
 * which is read only if nothing was rethrown.
 */
#pragma once
#include <optional>
#include <utility>

namespace velkor::platform::runtime {

namespace detail {
template <typename T>
Async<void> store_result(Async<T> main, std::optional<T>* out) {
  out->emplace(co_await std::move(main));
}
}  // namespace detail

template <typename T>
T run_until_complete(Async<T> main) {
  std::optional<T> out;
  run_until_complete(detail::store_result(std::move(main), &out));
  return std::move(*out);
}

}  // namespace velkor::platform::runtime
