/*
 * Checks which file LoadConfig picks from a list of paths, and what it leaves in the global
 * CurrentConfig and in the status it returns. The fixture makes a temporary directory the working
 * directory and points HOME at its "home" subdirectory, so relative, absolute and "~" paths all
 * stay inside it. Tests write files there, load, and compare the port with the -1 set beforehand.
 * An empty status means success; failures are compared by their exact text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "modules/config/config.hpp"
#include "support/process.hpp"

namespace config {
namespace {

// Each test runs in a fresh working directory and starts from a marked CurrentConfig, so that
// a test can tell whether LoadConfig replaced it.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { CurrentConfig.Port = -1; }

  // Must stay the first member: cwd_ and home_ are initialised from dir_.Path(), and since members
  // are destroyed in reverse order both go before the directory does.
  support::TempDir dir_;
  support::ScopedWorkingDir cwd_{dir_.Path()};
  support::ScopedEnv home_{"HOME", dir_.Path() + "/home"};
};

TEST_F(LoadConfigTest, WithoutAPathLoadsConfigYmlOfTheWorkingDirectory) {
  dir_.Write("config.yml", "port: 8080\n");
  // An empty list and an empty first entry both select config.yml. The last case also shows that a
  // later entry does not stand in for an empty first one, as other.yml is never written.
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, {""}, {"", "other.yml"}}) {
    // Reset on each pass, or the 8080 left by the previous one would satisfy the check below even
    // if nothing was loaded.
    CurrentConfig.Port = -1;
    EXPECT_EQ(LoadConfig(paths), std::nullopt);
    EXPECT_EQ(CurrentConfig.Port, 8080);
  }
}

TEST_F(LoadConfigTest, ResolvesTheFirstPathOnly) {
  dir_.Write("conf/bot.yml", "port: 1\n");
  dir_.Write("home/bot.yml", "port: 2\n");
  // Each file carries its own port, so the number tells which one was read: "~/bot.yml" becomes
  // home/bot.yml under the fixture's HOME and gives 2, while the other three spellings reach
  // conf/bot.yml and give 1.
  const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
      {{"conf/bot.yml"}, 1},
      {{"conf/../conf//bot.yml", "home/bot.yml"}, 1},
      {{dir_.Path() + "/conf/bot.yml"}, 1},
      {{"~/bot.yml"}, 2},
  };
  for (const auto& [paths, port] : cases) {
    EXPECT_EQ(LoadConfig(paths), std::nullopt) << paths[0];
    EXPECT_EQ(CurrentConfig.Port, port) << paths[0];
  }
}

TEST_F(LoadConfigTest, LoadsThroughASymbolicLink) {
  dir_.Write("real.yml", "port: 3\n");
  std::filesystem::create_symlink("real.yml", dir_.Path() + "/config.yml");
  EXPECT_EQ(LoadConfig(), std::nullopt);
  EXPECT_EQ(CurrentConfig.Port, 3);
}

TEST_F(LoadConfigTest, MissingDirectoryOrDanglingLinkIsNotAConfigFile) {
  std::filesystem::create_directory(dir_.Path() + "/dir.yml");
  std::filesystem::create_symlink("gone.yml", dir_.Path() + "/dangling.yml");
  // No config.yml is written in this test, so the empty path fails through the default name too.
  for (std::string path : {"", "missing.yml", "dir.yml", "dangling.yml", "~/config.yml"}) {
    utils::Status error = LoadConfig({path});
    ASSERT_NE(error, std::nullopt) << path;
    EXPECT_EQ(error->text, "config file not exists") << path;
    EXPECT_EQ(CurrentConfig.Port, -1) << "replaced although nothing was read: " << path;
  }
}

TEST_F(LoadConfigTest, ReplacesTheWholeRecordBeforeDecoding) {
  dir_.Write("empty.yml", "");
  EXPECT_EQ(LoadConfig({"empty.yml"}), std::nullopt);
  // Even an empty file counts as loaded: the -1 from SetUp gives way to a default Config.
  EXPECT_EQ(CurrentConfig, Config{});

  dir_.Write("bad.yml", "port: 5\ndatabase: {host: h}\nredis: {port: x}\n");
  utils::Status error = LoadConfig({"bad.yml"});
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->text,
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `x` into int64");
  EXPECT_EQ(CurrentConfig.Port, 5);
  EXPECT_EQ(CurrentConfig.Database.Host, "h");
}

TEST_F(LoadConfigTest, AnUnreadableFileGivesTheReadingError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = dir_.Write("config.yml", "port: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  utils::Status error = LoadConfig();
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->text, "open " + path + ": Permission denied");
}

TEST_F(LoadConfigTest, AFailedReadGivesTheReadingError) {
  // Its status query succeeds, but reading from offset 0 fails.
  utils::Status error = LoadConfig({"/proc/self/mem"});
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->text, "read /proc/self/mem: Input/output error");
}

TEST_F(LoadConfigTest, WithoutAWorkingDirectoryTheDefaultPathFails) {
  std::string gone = dir_.Path() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  // The directory has to exist to be entered, so it is removed only afterwards; the process is
  // then left in a directory that no longer has a path.
  support::ScopedWorkingDir inGone(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  utils::Status error = LoadConfig();
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(error->text, "getwd: No such file or directory");
  // A given absolute path does not need the working directory.
  dir_.Write("abs.yml", "port: 4\n");
  EXPECT_EQ(LoadConfig({dir_.Path() + "/abs.yml"}), std::nullopt);
  EXPECT_EQ(CurrentConfig.Port, 4);
}

}  // namespace
}  // namespace config
