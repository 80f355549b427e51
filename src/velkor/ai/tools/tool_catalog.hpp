#pragma once
// What the models are told about the tools: the shell allow-list, the shell time-out, the
// environment the shell descriptions name, and the eight tool schemas.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor::ai::tools::tool_catalog {

// Seconds a shell tool's command may run.
inline constexpr int SHELL_TIMEOUT = 900;

// Command words the shell policy lets run without asking. "stat" and "dir" occur twice on
// purpose: the list is shown to models exactly like this.
inline constexpr std::array<std::string_view, 63> ALLOWED_SHELL_COMMANDS{
    "grep",
    "egrep",
    "fgrep",
    "tree",
    "find",
    "ls",
    "cat",
    "head",
    "wc",
    "sed",
    "nl",
    "true",
    "false",
    "file",
    "stat",
    "echo",
    "dir",
    "type",
    "more",
    "pwd",
    "tail",
    "cut",
    "tr",
    "sort",
    "uniq",
    "stat",
    "which",
    "env",
    "printenv",
    "ps",
    "uname",
    "date",
    "du",
    "df",
    "whoami",
    "id",
    "less",
    "cd",
    "Get-ChildItem",
    "dir",
    "gci",
    "Get-Content",
    "gc",
    "Select-String",
    "Get-Item",
    "Get-Command",
    "Get-Module",
    "Get-Alias",
    "Measure-Object",
    "Get-Process",
    "Get-Date",
    "Get-Location",
    "Test-Path",
    "Get-Variable",
    "$PSVersionTable",
    "findstr",
    "ver",
    "where",
    "path",
    "set",
    "tasklist",
    "vol",
    "time",
};

// The operating system's and the shell's names, from one utils::detect_environment call made at
// first use (a failure there reaches the caller).
const std::string& ENV_OS();
const std::string& ENV_SHELL();

// The eight tool schemas in catalogue order, built at first use and never changed: fetch_summaries,
// view_file, save_file, remove_file, pattern_replace, patch_file, safe_shell, open_shell.
const nlohmann::ordered_json& TOOL_SCHEMAS();

}  // namespace velkor::ai::tools::tool_catalog
