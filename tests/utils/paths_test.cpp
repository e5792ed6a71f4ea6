#include "utils/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

namespace utils {
namespace {

TEST(CleanPath, IsTextualAndFollowsTheElementRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"///abc//def///", "/abc/def"},
      {"abc/./def/.", "abc/def"},
      {"/./abc", "/abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"..", ".."},
      {"../..", "../.."},
      {"../", ".."},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
      {"a\\b/../c", "c"},  // only "/" separates elements
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(CleanPath(path), want) << path;
}

// Runs each test in a fresh working directory with HOME under its control.
class PathsTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  support::ScopedWorkingDir cwd_{dir_.Path()};
  std::optional<support::ScopedEnv> home_;

  void SetHome(const std::optional<std::string>& home) {
    home_.reset();
    home_.emplace("HOME", home);
  }
};

TEST_F(PathsTest, ParsePathMakesPathsAbsoluteAndClean) {
  SetHome("/home/u");
  const std::string& wd = dir_.Path();
  const std::string parent = std::filesystem::path(wd).parent_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"", wd},
      {".", wd},
      {"bot.yml", wd + "/bot.yml"},
      {"conf/../bot.yml", wd + "/bot.yml"},
      {"../x.yml", parent + "/x.yml"},
      {"/etc//bot/./x.yml", "/etc/bot/x.yml"},
      {"/etc/bot/", "/etc/bot"},
      {"/../x", "/x"},
      {"~/bot.yml", "/home/u/bot.yml"},
      {"~", "/home/u"},
      // Every "~" is replaced once the first character is one.
      {"~/a~b.yml", "/home/u/a/home/ub.yml"},
      {"~~", "/home/u/home/u"},
      // A "~" anywhere else is an ordinary character.
      {"a~/b.yml", wd + "/a~/b.yml"},
      {"/srv/~/x", "/srv/~/x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ParsePath(path), want) << path;
}

TEST_F(PathsTest, ParsePathWithoutAUsableHomeKeepsTheTilde) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SetHome(home);
    EXPECT_EQ(ParsePath("~/bot.yml"), dir_.Path() + "/~/bot.yml");
  }
  // A relative or slash-ended home is joined and cleaned like any other text.
  SetHome("rel/");
  EXPECT_EQ(ParsePath("~/bot.yml"), dir_.Path() + "/rel/bot.yml");
}

TEST_F(PathsTest, ParsePathWithoutAWorkingDirectoryStaysRelative) {
  std::string gone = dir_.Path() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  support::ScopedWorkingDir inGone(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  EXPECT_EQ(WorkingDir(), "");
  EXPECT_EQ(ParsePath(""), ".");
  EXPECT_EQ(ParsePath("a/../b.yml"), "b.yml");
  EXPECT_EQ(ParsePath("../b.yml"), "../b.yml");
  EXPECT_EQ(ParsePath("/etc/./b.yml"), "/etc/b.yml");
}

TEST_F(PathsTest, UserHomeDirReadsHomeOnEveryCall) {
  SetHome("/home/a");
  EXPECT_EQ(UserHomeDir(), "/home/a");
  SetHome(" not checked ");
  EXPECT_EQ(UserHomeDir(), " not checked ");
  SetHome(std::nullopt);
  EXPECT_EQ(UserHomeDir(), "");
}

TEST_F(PathsTest, CheckExistsFollowsLinksAndRefusesDirectoriesUnlessAllowed) {
  dir_.Write("file.yml", "port: 1\n");
  dir_.Write("sub/inner.yml", "");
  std::filesystem::create_symlink("file.yml", dir_.Path() + "/to-file");
  std::filesystem::create_symlink("sub", dir_.Path() + "/to-dir");
  std::filesystem::create_symlink("missing.yml", dir_.Path() + "/dangling");
  SetHome(dir_.Path());

  struct Case {
    std::string path;
    bool asFile;      // allowDirectory false
    bool asAnything;  // allowDirectory true
  };
  const Case cases[] = {
      {"file.yml", true, true},        {dir_.Path() + "/file.yml", true, true},
      {"sub/../file.yml", true, true}, {"~/sub/inner.yml", true, true},
      {"to-file", true, true},         {"sub", false, true},
      {"to-dir", false, true},         {"", false, true},  // the working directory
      {"missing.yml", false, false},   {"dangling", false, false},
      {"file.yml/x", false, false},    {"/dev/null", true, true},  // not a directory, so it counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckExists(c.path, false), c.asFile) << c.path;
    EXPECT_EQ(CheckExists(c.path, true), c.asAnything) << c.path;
  }
}

}  // namespace
}  // namespace utils
