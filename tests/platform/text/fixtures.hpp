#pragma once
// Loads the expected values that gen_fixtures.py computed with Python.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/text/text.hpp"

namespace velkor::platform::text::testing {

inline Json fixture(const std::string& name) {
  std::ifstream in(std::string(VELKOR_TEXT_FIXTURES) + "/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream buf;
  buf << in.rdbuf();
  return Json::parse(buf.str());
}

// A table of cases; an empty or missing one is an error, so a loop over it never passes vacuously.
inline Json table(const Json& j) {
  if (!j.is_array() || j.empty()) throw std::runtime_error("empty fixture table");
  return j;
}

inline std::string str(const Json& j) {
  return j.get<std::string>();
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The message of the ValueError that fn throws, or "" when it throws none.
template <class Fn>
std::string value_error(Fn&& fn) {
  try {
    fn();
  } catch (const runtime::ValueError& e) {
    return e.what();
  }
  return "";
}

// The message of the RuntimeError that fn throws, or "" when it throws none.
template <class Fn>
std::string runtime_error(Fn&& fn) {
  try {
    fn();
  } catch (const runtime::RuntimeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace velkor::platform::text::testing
