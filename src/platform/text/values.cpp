// Python's str() and type names of JSON values.

#include "platform/text/text.hpp"

namespace velkor::platform::text {

std::string py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return PY_NONE;
  if (v.is_boolean()) return py_bool(v.get<bool>());
  if (v.is_number_float()) return float_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  // Inside containers, texts take their repr form, as Python's str() of a list or dict shows them.
  auto item = [](const Json& x) { return x.is_string() ? repr(x.get<std::string>()) : py_str(x); };
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + item(v.at(i));
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& [k, x] : v.items()) {
    out += (first ? "" : ", ") + repr(k) + ": " + item(x);
    first = false;
  }
  return out + "}";
}

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

}  // namespace velkor::platform::text
