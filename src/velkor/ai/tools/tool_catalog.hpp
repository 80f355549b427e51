#pragma once
// What the models are told about the tools: the shell allow-list and the shell time-out.

#include <array>
#include <string_view>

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

}  // namespace velkor::ai::tools::tool_catalog
