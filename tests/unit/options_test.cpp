#include "options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pipehook {
namespace {

using Outcome = ParseOutcome;

struct ParseCase {
  std::vector<std::string_view> args;
  Outcome outcome;
  std::string message;
  std::string webhookURL;
  bool oneLine;
  bool verboseMode;
};

std::string describe(const std::vector<std::string_view>& args) {
  std::string text;
  for (std::string_view arg : args)
    text += quoteText(arg) + " ";
  return text;
}

TEST(ParseOptions, ArgumentTable) {
  const ParseCase cases[] = {
      {{}, Outcome::settings, "", "", false, false},
      {{"-u", "x", "-1", "-v"}, Outcome::settings, "", "x", true, true},
      // The same setting through every spelling of -u.
      {{"-u=x"}, Outcome::settings, "", "x", false, false},
      {{"--u", "x"}, Outcome::settings, "", "x", false, false},
      {{"--u=x"}, Outcome::settings, "", "x", false, false},
      // Only the first "=" splits; the rest belongs to the value.
      {{"-u=https://h/x?a=b&c=="}, Outcome::settings, "", "https://h/x?a=b&c==", false, false},
      // An empty value is a value, and the last occurrence wins.
      {{"-u", "a", "-u="}, Outcome::settings, "", "", false, false},
      {{"-u", "a", "-u", ""}, Outcome::settings, "", "", false, false},
      {{"-u", "a", "-u", "b"}, Outcome::settings, "", "b", false, false},
      // -u takes the next argument whatever it holds.
      {{"-u", "-v"}, Outcome::settings, "", "-v", false, false},
      {{"-u", "--", "-1"}, Outcome::settings, "", "--", true, false},
      {{"-u", "-h"}, Outcome::settings, "", "-h", false, false},
      {{"-u", " spaced "}, Outcome::settings, "", " spaced ", false, false},
      // Switches with attached values.
      {{"-1", "-1=false"}, Outcome::settings, "", "", false, false},
      {{"-1", "-1=0"}, Outcome::settings, "", "", false, false},
      {{"-1", "-1=F"}, Outcome::settings, "", "", false, false},
      {{"-1=TRUE"}, Outcome::settings, "", "", true, false},
      {{"-1=t"}, Outcome::settings, "", "", true, false},
      {{"--v=True", "-1=1"}, Outcome::settings, "", "", true, true},
      // A switch never takes the next argument: "false" ends parsing.
      {{"-1", "false", "-v"}, Outcome::settings, "", "", true, false},
      // Parsing ends at a lone dash, the empty argument, a non-option or "--" (consumed).
      {{"-1", "-", "-v"}, Outcome::settings, "", "", true, false},
      {{"", "-1"}, Outcome::settings, "", "", false, false},
      {{"file", "-x"}, Outcome::settings, "", "", false, false},
      {{"-v", "--", "-x"}, Outcome::settings, "", "", false, true},
      {{"--", "--", "-1"}, Outcome::settings, "", "", false, false},
      // Help requests, whatever follows them.
      {{"-h"}, Outcome::help, "", "", false, false},
      {{"-help"}, Outcome::help, "", "", false, false},
      {{"--h"}, Outcome::help, "", "", false, false},
      {{"--help"}, Outcome::help, "", "", false, false},
      {{"-help=false"}, Outcome::help, "", "", false, false},
      {{"-h="}, Outcome::help, "", "", false, false},
      {{"-h", "-x"}, Outcome::help, "", "", false, false},
      // Unknown names: whole, case-sensitive, reported without dashes or value.
      {{"-x"}, Outcome::error, "flag provided but not defined: -x", "", false, false},
      {{"--x=1"}, Outcome::error, "flag provided but not defined: -x", "", false, false},
      {{"-U", "x"}, Outcome::error, "flag provided but not defined: -U", "", false, false},
      {{"-V"}, Outcome::error, "flag provided but not defined: -V", "", false, false},
      {{"-hx"}, Outcome::error, "flag provided but not defined: -hx", "", false, false},
      {{"-helpme"}, Outcome::error, "flag provided but not defined: -helpme", "", false, false},
      {{"-HELP"}, Outcome::error, "flag provided but not defined: -HELP", "", false, false},
      {{"-uv"}, Outcome::error, "flag provided but not defined: -uv", "", false, false},
      {{"-x", "-h"}, Outcome::error, "flag provided but not defined: -x", "", false, false},
      // Bad syntax reports the whole argument.
      {{"---u"}, Outcome::error, "bad flag syntax: ---u", "", false, false},
      {{"-="}, Outcome::error, "bad flag syntax: -=", "", false, false},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x", "", false, false},
      {{"-=u=x"}, Outcome::error, "bad flag syntax: -=u=x", "", false, false},
      // Boolean values outside the accepted set, the value quoted.
      {{"-1=yes"},
       Outcome::error,
       R"(invalid boolean value "yes" for -1: parse error)",
       "",
       false,
       false},
      {{"-1="},
       Outcome::error,
       R"(invalid boolean value "" for -1: parse error)",
       "",
       false,
       false},
      {{"--v=tRUE"},
       Outcome::error,
       R"(invalid boolean value "tRUE" for -v: parse error)",
       "",
       false,
       false},
      {{"-v=a\"b\tc"},
       Outcome::error,
       R"(invalid boolean value "a\"b\tc" for -v: parse error)",
       "",
       false,
       false},
      {{"-v= true"},
       Outcome::error,
       R"(invalid boolean value " true" for -v: parse error)",
       "",
       false,
       false},
      // -u with nothing after it.
      {{"-u"}, Outcome::error, "flag needs an argument: -u", "", false, false},
      {{"-1", "--u"}, Outcome::error, "flag needs an argument: -u", "", true, false},
  };
  for (const ParseCase& testCase : cases) {
    SCOPED_TRACE(describe(testCase.args));
    Settings settings;
    const ParseResult result = parseOptions(testCase.args, settings);
    EXPECT_EQ(result.outcome, testCase.outcome);
    EXPECT_EQ(result.message, testCase.message);
    if (testCase.outcome == Outcome::settings) {
      EXPECT_EQ(settings.webhookURL, testCase.webhookURL);
      EXPECT_EQ(settings.oneLine, testCase.oneLine);
      EXPECT_EQ(settings.verboseMode, testCase.verboseMode);
    }
  }
}

TEST(ParseOptions, EveryBooleanTextSetsItsValue) {
  for (std::string trueText : {"1", "t", "T", "true", "True", "TRUE"}) {
    SCOPED_TRACE(trueText);
    const std::string argument = "-v=" + trueText;
    Settings settings;
    EXPECT_EQ(parseOptions({argument}, settings).outcome, Outcome::settings);
    EXPECT_TRUE(settings.verboseMode);
  }
  for (std::string falseText : {"0", "f", "F", "false", "False", "FALSE"}) {
    SCOPED_TRACE(falseText);
    const std::string argument = "-1=" + falseText;
    Settings settings;
    settings.oneLine = true;
    EXPECT_EQ(parseOptions({argument}, settings).outcome, Outcome::settings);
    EXPECT_FALSE(settings.oneLine);
  }
}

TEST(UsageScreen, ExactBytes) {
  const std::string body = "  -1\tSend message line-by-line\n"
                           "  -u string\n"
                           "    \tDiscord Webhook URL\n"
                           "  -v\tVerbose mode\n";
  EXPECT_EQ(usageScreen("pipehook"), "Usage of pipehook:\n" + body);
  EXPECT_EQ(usageScreen("./build/pipehook"), "Usage of ./build/pipehook:\n" + body);
  EXPECT_EQ(usageScreen("/usr/local/bin/pipehook"), "Usage of /usr/local/bin/pipehook:\n" + body);
}

TEST(QuoteText, EscapesTable) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain ASCII ~!", R"("plain ASCII ~!")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\x85", R"("\u0085")"}, // C1 control NEL
      // Invalid UTF-8, one escape per offending byte.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"}, // lone continuation byte
      {"\xe6\x97", R"("\xe6\x97")"}, // 日 cut short
      {"\xe6\x97x", R"("\xe6\x97x")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"}, // emoji cut short
      {"\xc0\xaf", R"("\xc0\xaf")"}, // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"}, // overlong "/" in three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      // Valid but not printable.
      {"\xc2\xa0", R"("\u00a0")"}, // no-break space
      {"\xc2\xad", R"("\u00ad")"}, // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"}, // line separator
      {"\xe2\x80\x8b", R"("\u200b")"}, // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"}, // byte order mark
      {"\xee\x80\x80", R"("\ue000")"}, // private use
      {"\xef\xbf\xbf", R"("\uffff")"}, // noncharacter
      {"\xf0\xb0\x80\x80x", "\"\xf0\xb0\x80\x80x\""}, // U+30000, a CJK ideograph, printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"}, // supplementary private use
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"}, // unassigned astral
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable non-ASCII passes through unchanged.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""}, // combining acute accent
      {"\xe2\x82\xac\xc2\xbd", "\"\xe2\x82\xac\xc2\xbd\""}, // symbol and number
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(quoteText(testCase.text), testCase.quoted);
  }
}

struct ChildResult {
  int exitStatus = -1; // -1 unless the child exited normally
  std::string standardOutput;
  std::string standardError;
};

std::string readUntilEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Runs parseCommandLine in a child process with stdout and stderr captured. A child in
// which it returns exits with status 99.
ChildResult runParseCommandLine(std::vector<std::string> arguments) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::fflush(nullptr); // keep the child from writing out the parent's buffered output
  const pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    parseCommandLine(static_cast<int>(arguments.size()), argv.data());
    _exit(99);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ChildResult result;
  // The outputs are far smaller than a pipe buffer, so reading one after the other is safe.
  result.standardError = readUntilEnd(errPipe[0]);
  result.standardOutput = readUntilEnd(outPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

TEST(ParseCommandLine, HelpWritesUsageAloneAndExitsZero) {
  const ChildResult result = runParseCommandLine({"./pipehook", "-h", "-x"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, usageScreen("./pipehook"));
  EXPECT_EQ(result.standardOutput, "");
}

TEST(ParseCommandLine, ErrorWritesMessageThenUsageAndExitsTwo) {
  const ChildResult result = runParseCommandLine({"/opt/bin/pipehook", "-1", "-x", "-h"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.standardError, "flag provided but not defined: -x\n"
                                  "Usage of /opt/bin/pipehook:\n"
                                  "  -1\tSend message line-by-line\n"
                                  "  -u string\n"
                                  "    \tDiscord Webhook URL\n"
                                  "  -v\tVerbose mode\n");
  EXPECT_EQ(result.standardOutput, "");
}

TEST(ParseCommandLine, SuccessReturnsSettingsSilently) {
  const ChildResult result = runParseCommandLine({"pipehook", "-u", "http://h/", "-1"});
  EXPECT_EQ(result.exitStatus, 99);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.standardOutput, "");

  std::string programName = "pipehook";
  std::string url = "-u=http://h/";
  std::string verbose = "-v";
  std::string stop = "stop";
  std::string unknown = "-x";
  char* argv[] = {programName.data(), url.data(),     verbose.data(),
                  stop.data(),        unknown.data(), nullptr};
  const Settings settings = parseCommandLine(5, argv);
  EXPECT_EQ(settings.webhookURL, "http://h/");
  EXPECT_FALSE(settings.oneLine);
  EXPECT_TRUE(settings.verboseMode);
}

TEST(ParseCommandLine, EmptyArgumentVectorGivesDefaults) {
  char* argv[] = {nullptr};
  const Settings settings = parseCommandLine(0, argv);
  EXPECT_EQ(settings.webhookURL, "");
  EXPECT_FALSE(settings.oneLine);
  EXPECT_FALSE(settings.verboseMode);
}

} // namespace
} // namespace pipehook
