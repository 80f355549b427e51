/*
 * Builds the descriptions of structured replies as constant tables and looks them up by name.
 * Arrays of fields give each name, kind and description; record types pair such an array with a
 * type name, and record-list fields point to the record type of their items. The map at the end
 * selects the types that serve as whole replies, and the lookup searches only that map. Everything
 * is constant-initialized, so start-up code in other source files can use it without depending on
 * initialization order.
 */
#include "velkor/core/reply_schemas.hpp"

namespace velkor::reply_schemas {

namespace {
using schema::Field;
using schema::FieldType;
using schema::RecordType;
constexpr FieldType TEXT = FieldType::TEXT;
constexpr FieldType INTEGER = FieldType::INTEGER;
constexpr FieldType BOOLEAN = FieldType::BOOLEAN;
constexpr FieldType TEXT_LIST = FieldType::TEXT_LIST;
constexpr FieldType RECORD_LIST = FieldType::RECORD_LIST;

constinit const Field FUNCTION_MODEL[] = {
    {"name", TEXT, "The name of the function"},
    {"summary", TEXT, "A brief description of what the function does"},
};
// A RECORD_LIST field carries a fourth value, the address of the record type its items follow.
// FunctionModel is defined further down, but the header declares it, so its address is already a
// valid constant here.
constinit const Field FILE_SUMMARY_MODEL[] = {
    {"summary", TEXT, "A full summary of the file"},
    {"short_summary", TEXT, "A brief summary of the file"},
    {"dependencies", TEXT_LIST, "List of dependencies extracted from the file"},
    {"functions", RECORD_LIST, "List of functions defined in the file", &FunctionModel},
};
// Holds just the field added to a file summary; the summary fields are reached through the
// FileSummaryModel pointer in the record type.
constinit const Field EXTENDED_FILE_SUMMARY_MODEL[] = {
    {"filepath", TEXT, "The relative file path"},
};
constinit const Field SUMMARIES[] = {
    {"summaries", RECORD_LIST, "List of extended summaries.", &ExtendedFileSummaryModel},
};
constinit const Field SELECTIONS[] = {
    {"files", TEXT_LIST, "List of relative file paths of files relevant to the goal."},
};
constinit const Field QUESTIONS[] = {
    {"questions", TEXT_LIST, "List of clarifying questions regarding the goal."},
};
constinit const Field CLARIFIED_GOAL[] = {
    {"clarified_goal", TEXT,
     "A clear and comprehensive rewritten goal based on the original goal and clarifications."},
};
// dev_time is an INTEGER in hours, so an estimate of 90 minutes can only be given as 1 or 2.
constinit const Field PROPOSAL[] = {
    {"text", TEXT, "The proposal in markdown format."},
    {"files", TEXT_LIST,
     "List of file paths relevant to this proposal, including those to be modified or used as "
     "context."},
    {"dev_time", INTEGER,
     "The time it would take a competent developer to complete the changes in hours."},
};
// A false deleted covers both new and modified files; no field here tells those two apart.
constinit const Field FILE_DELTA[] = {
    {"filepath", TEXT, "Relative path to the new, modified or deleted file."},
    {"deleted", BOOLEAN, "True if the file was deleted, false otherwise."},
    {"explanation", TEXT, "Explanation of the changes made."},
};
constinit const Field GOAL_DELTAS[] = {
    {"deltas", RECORD_LIST, "List of new, modified or deleted files with explanations.",
     &FileDelta},
};
constinit const Field FAILED_TEST[] = {
    {"test_id", TEXT,
     "A constructed failing test identifier suitable for the project's testing setup. (e.g., "
     "'relative/file/path::test_name_or_function' for pytest)"},
    {"why_failed", TEXT, "Explanation of why the test failed."},
};
constinit const Field FAILED_TEST_LIST[] = {
    {"tests", RECORD_LIST, "List of failing tests", &FailedTest},
};
constinit const Field COMMAND_DESC[] = {
    {"command", TEXT, "The shell command"},
    {"explanation", TEXT, "A brief explanation for why this command needs to be run"},
};
constinit const Field FINAL_COMMANDS[] = {
    {"commands", RECORD_LIST,
     "List of shell commands that need to be run to complete the goal, including explanations "
     "regarding why these commands need to be run. e.g., installing a library, setting up "
     "environment variables, etc.",
     &CommandDesc},
};
}  // namespace

constinit const RecordType FunctionModel{"FunctionModel", FUNCTION_MODEL};
constinit const RecordType FileSummaryModel{"FileSummaryModel", FILE_SUMMARY_MODEL};
// The third value links this type to FileSummaryModel, so a change to FILE_SUMMARY_MODEL also
// concerns the items of Summaries.
constinit const RecordType ExtendedFileSummaryModel{"ExtendedFileSummaryModel",
                                                    EXTENDED_FILE_SUMMARY_MODEL, &FileSummaryModel};
constinit const RecordType Summaries{"Summaries", SUMMARIES};
constinit const RecordType Selections{"Selections", SELECTIONS};
constinit const RecordType Questions{"Questions", QUESTIONS};
constinit const RecordType ClarifiedGoal{"ClarifiedGoal", CLARIFIED_GOAL};
constinit const RecordType Proposal{"Proposal", PROPOSAL};
constinit const RecordType FileDelta{"FileDelta", FILE_DELTA};
constinit const RecordType GoalDeltas{"GoalDeltas", GOAL_DELTAS};
constinit const RecordType FailedTest{"FailedTest", FAILED_TEST};
constinit const RecordType FailedTestList{"FailedTestList", FAILED_TEST_LIST};
constinit const RecordType CommandDesc{"CommandDesc", COMMAND_DESC};
constinit const RecordType FinalCommands{"FinalCommands", FINAL_COMMANDS};

// Nine of the fourteen record types are listed; FunctionModel, ExtendedFileSummaryModel,
// FileDelta, FailedTest and CommandDesc occur only inside other types. Each key repeats its type's
// name by hand, so a rename must change both. The size must match the header's declaration and the
// number of rows: a missing row would leave an empty key with a null pointer.
constinit const std::array<std::pair<std::string_view, const schema::RecordType*>, 9>
    REPLY_SCHEMAS_MAP{{
        {"FileSummaryModel", &FileSummaryModel},
        {"Summaries", &Summaries},
        {"Selections", &Selections},
        {"Questions", &Questions},
        {"ClarifiedGoal", &ClarifiedGoal},
        {"Proposal", &Proposal},
        {"GoalDeltas", &GoalDeltas},
        {"FailedTestList", &FailedTestList},
        {"FinalCommands", &FinalCommands},
    }};

// Compares the whole key, case included, in map order. "GoalDeltas" gives its type, while
// "FileDelta" gives nullptr because it is no whole reply. The result points to a constant object
// that lives as long as the program, so the caller must not free it.
const schema::RecordType* find_reply_schema(std::string_view key) noexcept {
  for (const auto& [name, type] : REPLY_SCHEMAS_MAP) {
    if (name == key) return type;
  }
  return nullptr;
}

}  // namespace velkor::reply_schemas
