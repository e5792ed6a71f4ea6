/*
 * Runs tables of command lines through ParseFlags, whose outcome holds either the Options that
 * were read or a ParseExit with message, usage text and exit status. Accepted rows compare the
 * whole Options, refused rows the whole exit. The last test goes through RegFlag instead, which
 * takes a C-style argv and leaves its result in the shared CurrentOptions.
 */
#include "modules/options/options.hpp"

#include <gtest/gtest.h>

namespace options {
namespace {

// {PWD} is literal text here. Every refusal is compared with this same string, so a new or
// reworded flag has to be entered here too.
const char* const kUsage =
    "Usage of ./cardbot:\n"
    "  -config string\n"
    "    \tconfig file path (default {PWD}/config.yml)\n"
    "  -dbtool\n"
    "    \trun deploy database script\n"
    "  -f string\n"
    "    \tconfig file path (short) (default {PWD}/config.yml)\n";

ParseOutcome Parse(const std::vector<std::string>& args) { return ParseFlags("./cardbot", args); }

// Brackets keep an empty argument visible in a failure: "-f", "a.yml", "", "-x" becomes
// [-f][a.yml][][-x].
std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(UsageText, ListsTheFlagsAlphabeticallyWithTheProgramPath) {
  EXPECT_EQ(UsageText("./cardbot"), kUsage);
}

struct Accepted {
  std::vector<std::string> args;
  Options want;
};

TEST(ParseFlags, AcceptedCommandLines) {
  // Reading ends at the first positional argument, and an empty one counts: in the last row ""
  // stops the flags, so the undefined -x behind it is not refused.
  const Accepted cases[] = {
      {{}, {}},
      {{"-config", "a.yml"}, {"a.yml", false}},
      {{"--config", "a.yml"}, {"a.yml", false}},
      {{"-config=a.yml"}, {"a.yml", false}},
      {{"--f=a.yml"}, {"a.yml", false}},
      {{"-config=a=b.yml"}, {"a=b.yml", false}},
      {{"-config="}, {"", false}},
      // The value of a text flag is the next argument even when it looks like a flag.
      {{"-config", "-dbtool"}, {"-dbtool", false}},
      {{"-f", "--"}, {"--", false}},
      // -config and -f write the same field: the last one wins.
      {{"-config", "a.yml", "-f", "b.yml"}, {"b.yml", false}},
      {{"-f", "b.yml", "-config", "a.yml"}, {"a.yml", false}},
      {{"-dbtool"}, {"", true}},
      {{"--dbtool"}, {"", true}},
      {{"-dbtool", "-dbtool=0"}, {"", false}},
      // A switch takes no separate argument: "false" is a positional argument and ends the flags.
      {{"-dbtool", "false", "-config", "x.yml"}, {"", true}},
      {{"serve", "-dbtool"}, {}},
      {{"-", "-dbtool"}, {}},
      {{"--", "-dbtool"}, {}},
      {{"-dbtool", "--", "-x"}, {"", true}},
      {{"-f", "a.yml", "", "-x"}, {"a.yml", false}},
  };
  for (const Accepted& c : cases) {
    ParseOutcome outcome = Parse(c.args);
    // The streamed text is evaluated only when the assertion fails, so std::get<ParseExit> does
    // not throw for an outcome that holds Options.
    ASSERT_TRUE(std::holds_alternative<Options>(outcome))
        << Describe(c.args) << ": " << std::get<ParseExit>(outcome).message;
    EXPECT_EQ(std::get<Options>(outcome), c.want) << Describe(c.args);
  }
}

TEST(ParseFlags, EverySpellingOfATruthValue) {
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    ParseOutcome outcome = Parse({"-dbtool=" + yes});
    ASSERT_TRUE(std::holds_alternative<Options>(outcome)) << yes;
    EXPECT_TRUE(std::get<Options>(outcome).DBTool) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The plain -dbtool turns the switch on first. Without it the test would pass on the default
    // false even if the value were ignored.
    ParseOutcome outcome = Parse({"-dbtool", "-dbtool=" + no});
    ASSERT_TRUE(std::holds_alternative<Options>(outcome)) << no;
    EXPECT_FALSE(std::get<Options>(outcome).DBTool) << no;
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string message;  // empty: a request for help
};

TEST(ParseFlags, RefusedCommandLinesEndWithTheMessageAndTheUsage) {
  // An undefined flag is reported with one dash and without its value, so --x=1 gives -x, while
  // bad syntax quotes the argument as typed. The literal with \x9b is split before 2J because a
  // hex escape takes in every hex digit after it and would swallow the 2.
  const Refused cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Config", "a.yml"}, "flag provided but not defined: -Config"},
      {{"-dbtool", "-config=a.yml", "-debug"}, "flag provided but not defined: -debug"},
      // Parsing stops at the first error.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-dbtool", "--f"}, "flag needs an argument: -f"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=a.yml"}, "bad flag syntax: -=a.yml"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-dbtool=yes"}, "invalid boolean value \"yes\" for -dbtool: parse error"},
      {{"-dbtool="}, "invalid boolean value \"\" for -dbtool: parse error"},
      {{"-dbtool=a\"b\\\n\x01\xff\xc3\xa9"},
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\" for -dbtool: parse error"},
      // C1 controls and invisible format characters are escaped too, never sent raw to a terminal.
      {{"-dbtool=\xc2\x9b"
        "2J\xe2\x80\xae"},
       "invalid boolean value \"\\u009b2J\\u202e\" for -dbtool: parse error"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-dbtool", "-h", "-x"}, ""},
  };
  for (const Refused& c : cases) {
    ParseOutcome outcome = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << Describe(c.args);
    const ParseExit& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.message, c.message) << Describe(c.args);
    EXPECT_EQ(exit.usage, kUsage) << Describe(c.args);
    // A request for help ends with status 2 as well, just like an error.
    EXPECT_EQ(exit.exitStatus, 2) << Describe(c.args);
  }
}

TEST(RegFlag, ReplacesTheCurrentOptions) {
  // Both fields start with values the arguments do not give, so a merge into the old options would
  // leave DBTool true and fail.
  CurrentOptions = {"stale.yml", true};
  std::string program = "cardbot", flag = "-f", value = "b.yml";
  char* argv[] = {program.data(), flag.data(), value.data(), nullptr};
  RegFlag(3, argv);
  EXPECT_EQ(CurrentOptions, (Options{"b.yml", false}));
}

}  // namespace
}  // namespace options
