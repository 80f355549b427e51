/*
 * Exports record types as JSON schemas, checks JSON values against the same types, and expands
 * local references in a schema. Export and validation both walk the fields through
 * for_each_field(), so they agree on which fields a record has and in what order. Validation
 * gathers its errors in one array and throws once at the end, with a message built from that
 * array. Reference expansion stands apart: it works on any schema given as JSON and needs no
 * record type.
 */
#include "platform/schema/schema.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <variant>

namespace velkor::platform::schema {

namespace {

// The base chain is walked first: if C derives from B and B from A, the fields come as A's, B's,
// then C's. fn is passed on as an lvalue because it is used again after the recursive call.
template <class Fn>
void for_each_field(const RecordType& type, Fn&& fn) {
  if (type.base() != nullptr) for_each_field(*type.base(), fn);
  for (const Field& f : type.own_fields()) fn(f);
}

// "short_summary" -> "Short Summary".
std::string title_of(std::string_view field_name) {
  std::string out;
  bool word_start = true;
  for (char c : field_name) {
    if (c == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    // Only ASCII lower-case letters at a word start change; the rest is copied as it is, so
    // "max_URL_size" becomes "Max URL Size".
    out += (word_start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return out;
}

// The name must match the key that json_schema() writes under "$defs".
Json def_ref(const RecordType& type) {
  return Json{{"$ref", "#/$defs/" + std::string(type.name())}};
}

std::string_view json_type(FieldType type) {
  switch (type) {
    case FieldType::TEXT:
      return "string";
    case FieldType::INTEGER:
      return "integer";
    case FieldType::BOOLEAN:
      return "boolean";
    case FieldType::TEXT_LIST:
    case FieldType::RECORD_LIST:
      return "array";
  }
  return "null";
}

// The record's export without "$defs".
Json own_export(const RecordType& type) {
  Json properties = Json::object();
  Json required = Json::array();
  for_each_field(type, [&](const Field& f) {
    Json p = Json::object();
    p["description"] = f.description;
    if (f.type == FieldType::TEXT_LIST) p["items"] = Json{{"type", "string"}};
    // The nested record is referenced, not expanded, so the export of a type that contains itself
    // still ends.
    if (f.type == FieldType::RECORD_LIST) p["items"] = def_ref(*f.record);
    p["title"] = title_of(f.name);
    p["type"] = json_type(f.type);
    properties[std::string(f.name)] = std::move(p);
    // Each field is required, in line with check_record(), which reports any absent one.
    required.push_back(f.name);
  });
  Json out = Json::object();
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  out["title"] = type.name();
  out["type"] = "object";
  return out;
}

// Every record type reachable through list-of-records fields, keyed (and so sorted) by name.
void collect_nested(const RecordType& type, std::map<std::string_view, const RecordType*>& found) {
  for_each_field(type, [&](const Field& f) {
    if (f.type != FieldType::RECORD_LIST || f.record == nullptr) return;
    // emplace() refuses a name already found, which ends the recursion for types that contain each
    // other. Of two types with the same name, the first one found is kept.
    if (found.emplace(f.record->name(), f.record).second) collect_nested(*f.record, found);
  });
}

// ---- validation ----

struct Checker {
  explicit Checker(Json& out) : errors(out) {}
  Json& errors;
  // Field names and indices from the root; turned into JSON only for an error.
  std::vector<std::variant<std::string_view, std::size_t>> loc;

  // The input is copied into the error, so the error does not depend on the checked value
  // afterwards.
  void add(const char* type, const char* msg, const Json& input) {
    Json where = Json::array();
    for (const auto& part : loc) {
      if (const auto* name = std::get_if<std::string_view>(&part)) {
        where.push_back(*name);
      } else {
        where.push_back(std::get<std::size_t>(part));
      }
    }
    errors.push_back(
        Json{{"type", type}, {"loc", std::move(where)}, {"msg", msg}, {"input", input}});
  }

  static bool is_whole_number(const Json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    // 3.0 passes as an integer and 3.5 does not. Infinity equals its own floor, hence the separate
    // test for finite values.
    return std::isfinite(d) && std::floor(d) == d;
  }

  // A value that is not an object gives one error and no field errors. Keys that the type does not
  // declare are not looked at, so they pass.
  void check_record(const RecordType& type, const Json& value) {
    if (!value.is_object()) {
      add("model_type", "Input should be a valid object", value);
      return;
    }
    for_each_field(type, [&](const Field& f) {
      loc.push_back(f.name);
      const auto it = value.find(f.name);
      if (it == value.end()) {
        // An absent field has no value to show, so the enclosing object is given as the input.
        add("missing", "Field required", value);
      } else {
        check_field(f, *it);
      }
      loc.pop_back();
    });
  }

  void check_field(const Field& f, const Json& v) {
    switch (f.type) {
      case FieldType::TEXT:
        if (!v.is_string()) add("string_type", "Input should be a valid string", v);
        return;
      case FieldType::INTEGER:
        if (!is_whole_number(v)) add("int_type", "Input should be a valid integer", v);
        return;
      case FieldType::BOOLEAN:
        if (!v.is_boolean()) add("bool_type", "Input should be a valid boolean", v);
        return;
      case FieldType::TEXT_LIST:
      case FieldType::RECORD_LIST:
        break;
    }
    if (!v.is_array()) {
      add("list_type", "Input should be a valid list", v);
      return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Each push has its pop, so loc is the path of the value in hand. If the second record of
      // "steps" lacks "title", the path is ["steps", 1, "title"].
      loc.push_back(i);
      if (f.type == FieldType::RECORD_LIST) {
        check_record(*f.record, v[i]);
      } else if (!v[i].is_string()) {
        add("string_type", "Input should be a valid string", v[i]);
      }
      loc.pop_back();
    }
  }
};

// "<loc>: <msg>; ..." of every error.
std::string details_text(const Json& errors) {
  const std::size_t n = errors.size();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += "; ";
    std::string loc;
    for (const Json& part : errors[i]["loc"]) {
      if (!loc.empty()) loc += '.';
      loc += part.is_string() ? part.get<std::string>() : std::to_string(part.get<std::size_t>());
    }
    // An error at the root has an empty path and gets no prefix; the path ["steps", 1, "title"]
    // gives "steps.1.title: Field required".
    if (!loc.empty()) out += loc + ": ";
    out += errors[i]["msg"].get<std::string>();
  }
  return out;
}

std::string error_text(const std::string& title, const Json& errors) {
  const std::size_t n = errors.size();
  return std::to_string(n) + (n == 1 ? " validation error for " : " validation errors for ") +
         title + ": " + details_text(errors);
}

// ---- references ----

std::string in_quotes(std::string_view ref) {
  return "'" + std::string(ref) + "'";
}

// The target of a local reference ("#" and an RFC 6901 pointer) within `root`.
const Json& resolve_pointer(const Json& root, const std::string& ref) {
  if (ref.empty() || ref[0] != '#') {
    throw runtime::ValueError("Non-local reference is not supported: " + in_quotes(ref));
  }
  // A bare "#" leaves an empty pointer, so the loop below does not run and the root itself is
  // returned.
  const std::string_view pointer = std::string_view(ref).substr(1);
  if (!pointer.empty() && pointer[0] != '/') {
    throw runtime::ValueError("Malformed JSON pointer in reference: " + in_quotes(ref));
  }
  const Json* node = &root;
  std::size_t pos = 0;
  while (pos < pointer.size()) {
    // pos stands on the slash before the token. For "/a/b" the first round has pos 0 and next 2
    // and reads "a"; the second has pos 2 and no next, reads "b" and sets pos to 4, the end.
    const std::size_t next = pointer.find('/', pos + 1);
    const std::string_view raw = pointer.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    std::string token;
    // Escapes are decoded in a single pass, so "~01" becomes "~1" and not "/". A "~" followed by
    // anything but 0 or 1 is an error, also at the end of the token.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[++i] == '0' ? '~' : '/';
      } else {
        throw runtime::ValueError("Malformed JSON pointer in reference: " + in_quotes(ref));
      }
    }
    const Json* child = nullptr;
    if (node->is_object()) {
      const auto it = node->find(token);
      if (it != node->end()) child = &*it;
    } else if (node->is_array() && !token.empty() && token.size() < 19 &&
               token.find_first_not_of("0123456789") == std::string::npos &&
               (token == "0" || token[0] != '0')) {
      // The tests above let through at most 18 digits, so the conversion cannot overflow, and they
      // refuse leading zeros such as "01".
      const std::size_t index = std::stoull(token);
      if (index < node->size()) child = &(*node)[index];
    }
    if (child == nullptr)
      throw runtime::ValueError("Reference target not found: " + in_quotes(ref));
    node = child;
    pos = next == std::string_view::npos ? pointer.size() : next;
  }
  return *node;
}

// Returns an expanded copy and leaves the schema unchanged. active holds the references being
// expanded on the path down to this node.
Json inline_node(const Json& node, const Json& root, std::vector<std::string>& active) {
  if (node.is_object()) {
    const auto ref = node.find("$ref");
    // The whole object gives way to the target, so keys beside "$ref" are not kept.
    if (ref != node.end()) {
      if (!ref->is_string()) throw runtime::ValueError("Malformed reference: $ref is not a string");
      const std::string target = ref->get<std::string>();
      for (const std::string& open : active) {
        if (open == target) throw runtime::ValueError("Reference cycle at: " + in_quotes(target));
      }
      const Json& resolved = resolve_pointer(root, target);
      active.push_back(target);
      // The target may hold references too, so it is expanded in turn. Its entry is removed
      // afterwards: two sibling uses of one target are fine, and only a use inside its own
      // expansion is a cycle.
      Json out = inline_node(resolved, root, active);
      active.pop_back();
      return out;
    }
    Json out = Json::object();
    for (auto it = node.begin(); it != node.end(); ++it)
      out[it.key()] = inline_node(*it, root, active);
    return out;
  }
  if (node.is_array()) {
    Json out = Json::array();
    for (const Json& item : node) out.push_back(inline_node(item, root, active));
    return out;
  }
  return node;
}

}  // namespace

std::vector<Field> RecordType::fields() const {
  std::vector<Field> out;
  for_each_field(*this, [&](const Field& f) { out.push_back(f); });
  return out;
}

Json RecordType::json_schema() const {
  std::map<std::string_view, const RecordType*> nested;
  collect_nested(*this, nested);
  nested.erase(name_);
  Json own = own_export(*this);
  // Without nested records the "$defs" key is left out altogether.
  if (nested.empty()) return own;
  Json defs = Json::object();
  for (const auto& [name, type] : nested) defs[std::string(name)] = own_export(*type);
  Json out = Json::object();
  out["$defs"] = std::move(defs);
  for (auto it = own.begin(); it != own.end(); ++it) out[it.key()] = std::move(*it);
  return out;
}

void RecordType::validate(const Json& value) const {
  Json errors = Json::array();
  Checker(errors).check_record(*this, value);
  if (!errors.empty()) throw ValidationError(std::string(name_), std::move(errors));
}

// The base class is initialized first, so the message is built while title and errors are still
// whole; only then are they moved into the members.
ValidationError::ValidationError(std::string title, Json errors)
    : ValueError(error_text(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

std::string ValidationError::details() const {
  return details_text(errors_);
}

// The schema serves as both start and root, so references at any depth resolve from the top.
// "$defs" is copied like any other key: it stays in the result, expanded, and a cycle inside it
// throws even if nothing else refers to it.
Json inline_refs(const Json& schema) {
  std::vector<std::string> active;
  return inline_node(schema, schema, active);
}

}  // namespace velkor::platform::schema
