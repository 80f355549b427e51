#pragma once
// The tools package: the eight tools by name, and their schemas in each model family's shape.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/ai/tools/tool_support.hpp"

namespace velkor::ai::tools {

using tool_catalog::TOOL_SCHEMAS;
using tool_support::create_final_response_schema;
using tool_support::tool_caller;
using tool_support::validate_final_response;

// A read-only mapping from tool name to descriptor, in catalogue order.
class ToolMapping {
 public:
  explicit ToolMapping(std::vector<tool_support::ToolDescriptor> tools)
      : tools_(std::move(tools)) {}
  // The descriptor of `name`; null for a name the mapping does not hold.
  const tool_support::ToolDescriptor* get(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return tools_.size(); }
  auto begin() const noexcept { return tools_.begin(); }
  auto end() const noexcept { return tools_.end(); }

 private:
  std::vector<tool_support::ToolDescriptor> tools_;
};

// The eight tools: the six file and summary tools synchronous, the two shell tools asynchronous.
// Each descriptor's parameters are its schema's properties, in order, with its required flags;
// absent optional arguments get their defaults.
const ToolMapping& TOOL_MAPPING();
// TOOL_SCHEMAS() in the OpenAI shape (each with "type": "function" first) and in the generic
// shape ({"type": "function", "function": schema}); copies, built once.
const nlohmann::ordered_json& OPENAI_TOOL_SCHEMAS();
const nlohmann::ordered_json& GENERIC_TOOL_SCHEMAS();

}  // namespace velkor::ai::tools
