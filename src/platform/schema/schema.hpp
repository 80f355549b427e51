#pragma once
// Record schemas: a record type is declared once as a list of typed, described fields; from it
// come its JSON Schema export, a strict validator and, for flat schemas, a reference inliner.
//
// Definitions are constant-initialisable (`constinit`), hold no state and are safe from any thread.
// A type's identity is its name: compare types by name(), never by address.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/errors.hpp"

namespace velkor::platform::schema {

using Json = nlohmann::ordered_json;

// The name that callers put before " validation failed for LLM response: ".
inline constexpr std::string_view LIBRARY_NAME = "Schema";

enum class FieldType {
  TEXT,         // "string"
  INTEGER,      // "integer": a JSON integer, or a finite number with zero fraction
  BOOLEAN,      // "boolean": true or false only
  TEXT_LIST,    // "array" of "string"
  RECORD_LIST,  // "array" of records of a named type
};

class RecordType;

struct Field {
  std::string_view name;
  FieldType type;
  std::string_view description;
  const RecordType* record = nullptr;  // the element type of a RECORD_LIST field
};

class RecordType {
 public:
  // Every field is required. A base type's fields come first.
  constexpr RecordType(std::string_view name, std::span<const Field> own_fields,
                       const RecordType* base = nullptr) noexcept
      : name_(name), own_fields_(own_fields), base_(base) {}

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr const RecordType* base() const noexcept { return base_; }
  constexpr std::span<const Field> own_fields() const noexcept { return own_fields_; }
  // Every field, the base's first.
  std::vector<Field> fields() const;

  // A fresh JSON Schema document on each call: "$defs" (only when records nest), "properties",
  // "required", "title", "type"; nested records as "#/$defs/<Name>" references.
  Json json_schema() const;

  // Returns when `value` is an object with every field of its kind (recursively); otherwise
  // raises ValidationError listing every failing field.
  void validate(const Json& value) const;

 private:
  std::string_view name_;
  std::span<const Field> own_fields_;
  const RecordType* base_;
};

// Every error of one validation. Its text is one line: "<N> validation error[s] for <Name>:
// <loc>: <msg>; ...", naming only field names and indices, never input text.
class ValidationError : public runtime::ValueError {
 public:
  ValidationError(std::string title, Json errors);
  const char* kind() const noexcept override { return "ValidationError"; }
  const std::string& title() const noexcept { return title_; }
  // A JSON array of {"type", "loc", "msg", "input"} objects, depth-first in field order.
  const Json& errors() const noexcept { return errors_; }
  // The text's errors without the count and the record's name: "<loc>: <msg>; ...".
  std::string details() const;

 private:
  std::string title_;
  Json errors_;
};

// A copy of `schema` in which every object holding "$ref" is replaced by a deep copy of its
// target, recursively (sibling keys are dropped; "$defs" stays). Only local references ("#" and a
// JSON Pointer) resolve; a missing target, a non-local reference, a malformed pointer or a cycle
// raises ValueError naming the reference.
Json inline_refs(const Json& schema);

}  // namespace velkor::platform::schema
