// The command line: three options (-u string, -1, -v), the help request, the
// usage screen and the four command-line error messages.
//
// Syntax: one or two leading dashes mean the same; "-name=value" attaches a
// value; a boolean switch takes only an attached value; -u takes an attached
// value or else the next argument, whatever it holds. Parsing stops at "--"
// (consumed), at a lone "-", or at the first argument that is not an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pipehook {

struct Settings {
  std::string webhookURL;
  bool oneLine = false;
  bool verboseMode = false;
};

enum class ParseOutcome { settings, help, error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::settings;
  std::string message; // the error line, without its newline; empty otherwise
};

// Parses `args` (the arguments after the program name) into `settings`, which
// must hold the defaults on entry. Stops at the first help request or error.
ParseResult parseOptions(const std::vector<std::string_view>& args, Settings& settings);

// The usage screen, byte for byte, for the program name as invoked.
std::string usageScreen(std::string_view programName);

// `text` between double quotes, with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 and non-printable characters.
std::string quoteText(std::string_view text);

// Parses the process's command line. On a help request writes the usage screen
// to stderr and exits 0; on an error writes the message line and the usage
// screen to stderr and exits 2. Returns only with settings filled in.
Settings parseCommandLine(int argc, char** argv);

} // namespace pipehook
