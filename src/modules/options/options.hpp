#pragma once

#include <string>
#include <variant>
#include <vector>

namespace options {

/// The parsed command line.
struct Options {
  /// Configuration path exactly as given with -config or -f; empty when neither was given.
  std::string Config;
  /// -dbtool: deploy the schema before serving.
  bool DBTool = false;

  bool operator==(const Options&) const = default;
};

/// The process's command line, written once by RegFlag while the process initialises.
extern Options CurrentOptions;

/// How a command line that cannot be served ends the process: `message` (empty for a request
/// for help) on one line, then `usage`, on standard error, and exit status `exitStatus`.
struct ParseExit {
  std::string message;
  std::string usage;
  int exitStatus = 2;
};

/// Either the parsed options or how the process has to end.
using ParseOutcome = std::variant<Options, ParseExit>;

/// The usage text for `program` (the path it was invoked as), every line ending in a line break.
std::string UsageText(const std::string& program);

/// Parses `args` (the arguments after the program name) by the flag rules of this service:
/// -config/-f text, -dbtool switch, one or two dashes, "--" ends the flags, the first
/// non-flag argument ends them too. Pure: prints nothing, exits nothing.
ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args);

/// Parses the process's command line into a fresh CurrentOptions. On an error or a request
/// for help writes the message and the usage text to standard error and exits with status 2.
void RegFlag(int argc, char** argv);

}  // namespace options
