#pragma once
// The shapes of structured model replies. A type's name is wire protocol: the model proxies
// receive it as the structured-output format.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/schema/schema.hpp"

namespace velkor::reply_schemas {

namespace schema = platform::schema;

extern const schema::RecordType FunctionModel;
extern const schema::RecordType FileSummaryModel;
extern const schema::RecordType ExtendedFileSummaryModel;
extern const schema::RecordType Summaries;
extern const schema::RecordType Selections;
extern const schema::RecordType Questions;
extern const schema::RecordType ClarifiedGoal;
extern const schema::RecordType Proposal;
extern const schema::RecordType FileDelta;
extern const schema::RecordType GoalDeltas;
extern const schema::RecordType FailedTest;
extern const schema::RecordType FailedTestList;
extern const schema::RecordType CommandDesc;
extern const schema::RecordType FinalCommands;

// The types that serve as whole replies, by name, in a fixed order.
extern const std::array<std::pair<std::string_view, const schema::RecordType*>, 9>
    REPLY_SCHEMAS_MAP;
// The entry of REPLY_SCHEMAS_MAP with that key, or nothing.
const schema::RecordType* find_reply_schema(std::string_view key) noexcept;

}  // namespace velkor::reply_schemas
