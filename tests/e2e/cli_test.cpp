// The command line and the configuration file, seen from outside: exit status and exact
// standard error of the real executable, run in a fresh working directory.

#include <gtest/gtest.h>

#include <filesystem>

#include "modules/options/options.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

// The exact text is pinned by the parser's own tests; here it must reach standard error whole.
const std::string kUsage = options::UsageText("cardbot");

class CliTest : public ::testing::Test {
 protected:
  support::ProcessResult Run(const std::vector<std::string>& args) {
    return support::RunProcess(support::kCardbotBin, args,
                               {.workDir = dir_.Path(), .argv0 = "cardbot"});
  }

  support::TempDir dir_;
};

struct Case {
  std::vector<std::string> args;
  int exitStatus;
  std::string err;
};

TEST_F(CliTest, CommandLineErrorsAndHelpExitWithStatus2) {
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-h"}, 2, kUsage},
      {{"--help"}, 2, kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"-dbtool=x"}, 2, "invalid boolean value \"x\" for -dbtool: parse error\n" + kUsage},
      {{"--=1"}, 2, "bad flag syntax: --=1\n" + kUsage},
  };
  // The command line is checked before the configuration: there is none here.
  for (const Case& c : cases) {
    support::ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
  }
}

TEST_F(CliTest, TheUsageNamesTheProgramAsInvoked) {
  support::ProcessResult result = support::RunProcess(support::kCardbotBin, {"-h"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
            std::string("Usage of ") + support::kCardbotBin + ":");
}

TEST_F(CliTest, ConfigurationErrorsTakeTheFatalPath) {
  dir_.Write("quoted.yml", "# settings\nport: \"8080\"\n");
  dir_.Write("broken.yml", "port: [1\n");
  dir_.Write("prefer.yml", "database:\n  host: h\n  sslmode: prefer\n");
  std::filesystem::create_directory(dir_.Path() + "/dir.yml");
  const Case cases[] = {
      {{}, 1, "config file not exists\n"},
      {{"-config", "missing.yml"}, 1, "config file not exists\n"},
      {{"-f", "dir.yml"}, 1, "config file not exists\n"},
      {{"-config", "quoted.yml"},
       1,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `8080` into int64\n"},
      {{"-config", "prefer.yml"},
       1,
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `prefer` into "
       "database.sslmode (one of disable, require, verify-ca, verify-full)\n"},
      {{"-config=broken.yml"},
       1,
       "yaml: line 2: did not find expected ',' or ']' while parsing a flow sequence\n"},
      // "false" ends the flags, so -config is never seen and config.yml is looked for.
      {{"-dbtool", "false", "-config", "quoted.yml"}, 1, "config file not exists\n"},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = Run(c.args);
    std::string args = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.exitStatus, c.exitStatus) << args;
    EXPECT_EQ(result.err, c.err) << args;
  }
}

// A configuration that loads sends the process on to the database. Each file below names its
// own unreachable host, so the connection error on standard error tells which file was loaded.
int ClosedPort() {
  static const int port = support::ClosedPort();
  return port;
}

std::string UnreachableDatabase(int host) {
  return "database:\n  host: 127.0.0." + std::to_string(host) + ":" + std::to_string(ClosedPort()) +
         "\n";
}

std::string ConnectionRefusedAt(int host) {
  return "connection to server at \"127.0.0." + std::to_string(host) + "\", port " +
         std::to_string(ClosedPort()) + " failed: Connection refused";
}

TEST_F(CliTest, LoadsTheConfigurationItIsPointedAt) {
  dir_.Write("config.yml", "port: 8080\n" + UnreachableDatabase(1));
  dir_.Write("a.yml", "port: [\n");  // broken: loading it would fail
  dir_.Write("b.yml", "port: 1\ndebug: true\n" + UnreachableDatabase(2));
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 1},
      {{"-config="}, 1},
      {{"-config", "a.yml", "-f", "b.yml"}, 2},
      {{"-f", "a.yml", "--config", "b.yml"}, 2},
      {{"-config", dir_.Path() + "/b.yml"}, 2},
  };
  for (const auto& [args, host] : cases) {
    support::ProcessResult result = Run(args);
    std::string name = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(result.exitStatus, 1) << name;
    EXPECT_NE(result.err.find(ConnectionRefusedAt(host)), std::string::npos)
        << name << ": " << result.err;
  }
}

TEST_F(CliTest, TheExampleConfigurationLoads) {
  support::ProcessResult result =
      Run({"-config", std::string(support::kSourceDir) + "/config.example.yml"});
  // It names a database that is not there: the process gets past the configuration.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err.find("yaml"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("config file not exists"), std::string::npos) << result.err;
}

TEST_F(CliTest, ExpandsTheHomeDirectory) {
  support::TempDir home;
  home.Write("bot.yml", UnreachableDatabase(3));
  support::ProcessResult result =
      support::RunProcess(support::kCardbotBin, {"-config", "~/bot.yml"},
                          {.workDir = dir_.Path(), .env = {{"HOME", home.Path()}}});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find(ConnectionRefusedAt(3)), std::string::npos) << result.err;

  result = support::RunProcess(support::kCardbotBin, {"-config", "~/bot.yml"},
                               {.workDir = dir_.Path(), .env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "config file not exists\n");
}

}  // namespace
