// The Debian package as scripts/package builds it: its files, modes and control fields, what
// lintian says of it, and the unpacked executables deploying and serving against the test
// database. Slow: scripts/package makes a release build. Nothing is installed on this machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::MatchesRegex;

// A file that cannot be opened reads as an empty string; nothing is reported here, so the caller's
// check on the text has to notice it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs dpkg-deb; its standard output, with the test failed on a bad status.
std::string DpkgDeb(const std::vector<std::string>& args) {
  // The options go first in `args`: the failure message names the run by `args[0]`, so the list
  // must not be empty.
  support::ProcessResult result =
      support::RunProcess("/usr/bin/dpkg-deb", args, {.timeout = minutes(2)});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // returns a string. The caller goes on with whatever was printed.
  EXPECT_EQ(result.exitStatus, 0) << "dpkg-deb " << args[0] << ": " << result.err;
  return result.out;
}

// The archive's regular files as "MODE OWNER PATH" lines, from `dpkg-deb -c`.
std::string FileModes(const std::string& deb) {
  std::istringstream listing(DpkgDeb({"-c", deb}));
  std::string out;
  // Reads six blank-separated words an entry, such as "-rw-r--r-- root/root 812 2024-01-31 10:00
  // ./usr/x". A link's " -> target" or a blank in a path would shift the words of the entries
  // after it.
  for (std::string mode, owner, size, date, time, path;
       listing >> mode >> owner >> size >> date >> time >> path;) {
    // The first letter of the mode is the entry's type: "-" passes, "d" for a folder does not.
    // Size, date and time are left out because they change from build to build.
    if (mode[0] == '-') out += mode + " " + owner + " " + path + "\n";
  }
  return out;
}

// The package is built once for the suite and kept in static members, since each test gets a
// fixture object of its own. The tests only read the archive; what they unpack or write goes into
// scratch folders of their own.
class PackageE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = std::make_unique<support::TempDir>();
    support::ProcessResult built =
        support::RunProcess(std::string(support::kSourceDir) + "/scripts/package", {out_->Path()},
                            {.workDir = support::kSourceDir, .timeout = minutes(15)});
    // A failed build is kept as text and not asserted here, so that SetUp can fail each test with
    // the script's own error output.
    build_error_ = built.exitStatus == 0 ? "" : "scripts/package failed:\n" + built.err;
    // The script's first line of output is taken as the path of the archive. Without a line break
    // find() gives npos, and substr then takes the whole output.
    deb_ = built.out.substr(0, built.out.find('\n'));
  }
  // Deletes the scratch folder, and the archive in it, when the suite ends instead of at the exit
  // of the process.
  static void TearDownTestSuite() { out_.reset(); }
  // A fatal failure in SetUp keeps the test's body from running, so no test works on a `deb_` that
  // a failed build left empty or stale.
  void SetUp() override { ASSERT_EQ(build_error_, ""); }

  static std::string Field(const std::string& name) {
    std::string value = DpkgDeb({"-f", deb_, name});
    // Cuts the line break that dpkg-deb adds: in "amd64\n" the last other character is at 4, so 5
    // characters stay. For empty output npos + 1 wraps to 0, which gives an empty string.
    return value.substr(0, value.find_last_not_of('\n') + 1);
  }

  static inline std::unique_ptr<support::TempDir> out_;
  static inline std::string build_error_;
  static inline std::string deb_;
};

TEST_F(PackageE2E, HoldsTheServiceItsUnitAndItsConfiguration) {
  // The version is read back from the package, so a new release needs no change here; only the
  // pattern of the file name is fixed.
  EXPECT_EQ(deb_, out_->Path() + "/cardbot_" + Field("Version") + "_amd64.deb");
  // Compared as one string, so an extra file, a missing one, another mode or owner, or another
  // order in the archive fails. A file newly shipped must be added at its place in the listing.
  EXPECT_EQ(FileModes(deb_),
            "-rw-r----- root/root ./etc/cardbot/config.yml\n"
            "-rw-r--r-- root/root ./etc/logrotate.d/cardbot\n"
            "-rw-r--r-- root/root ./lib/systemd/system/cardbot-monitor.socket\n"
            "-rw-r--r-- root/root ./lib/systemd/system/cardbot.service\n"
            "-rw-r--r-- root/root ./lib/systemd/system/cardbot.socket\n"
            "-rwxr-xr-x root/root ./usr/bin/cardbot\n"
            "-rwxr-xr-x root/root ./usr/bin/cardbot-deploy\n"
            "-rwxr-xr-x root/root ./usr/bin/cardbot-send-webhook\n"
            "-rw-r--r-- root/root ./usr/share/doc/cardbot/changelog.gz\n"
            "-rw-r--r-- root/root ./usr/share/doc/cardbot/copyright\n"
            "-rw-r--r-- root/root ./usr/share/man/man1/cardbot-deploy.1.gz\n"
            "-rw-r--r-- root/root ./usr/share/man/man1/cardbot-send-webhook.1.gz\n"
            "-rw-r--r-- root/root ./usr/share/man/man1/cardbot.1.gz\n");
  EXPECT_EQ(Field("Package"), "cardbot");
  EXPECT_EQ(Field("Architecture"), "amd64");
  // Computed from the executable's libraries: each with the version its symbols need.
  const std::string depends = Field("Depends");
  // The open "(>= " is part of the match: a library listed without a minimum version does not
  // pass.
  for (const char* library : {"libc6 (>= ", "libpq5 (>= ", "libssl3 (>= ", "libstdc++6 (>= ",
                              "libboost-json1.81.0 (>= ", "libboost-url1.81.0 (>= "}) {
    EXPECT_THAT(depends, HasSubstr(library));
  }
  EXPECT_THAT(depends, HasSubstr("libyaml-0-2"));  // whose shlibs file names no version
  EXPECT_THAT(depends, HasSubstr("adduser"));
  // The whole list is compared, so any further file marked as a conffile fails the test too.
  EXPECT_EQ(DpkgDeb({"-I", deb_, "conffiles"}),
            "/etc/cardbot/config.yml\n/etc/logrotate.d/cardbot\n");
  // The user and group come with the package; the configuration goes to their group.
  const std::string postinst = DpkgDeb({"-I", deb_, "postinst"});
  EXPECT_THAT(postinst, HasSubstr("adduser --system --group"));
  EXPECT_THAT(postinst, HasSubstr("dpkg-statoverride --update --add root cardbot 0640 "
                                  "/etc/cardbot/config.yml"));
  EXPECT_THAT(DpkgDeb({"-I", deb_, "postrm"}), Not(HasSubstr("deluser")));
}

TEST_F(PackageE2E, LintianFindsNoError) {
  support::ProcessResult lintian = support::RunProcess(
      "/usr/bin/lintian", {"--fail-on", "error", deb_}, {.timeout = minutes(3)});
  // With "--fail-on error" an error tag gives a non-zero status, while mere warnings leave it at
  // 0.
  EXPECT_EQ(lintian.exitStatus, 0) << lintian.out << lintian.err;
  EXPECT_THAT(lintian.out, Not(HasSubstr("\nE: "))) << lintian.out;
}

// Unpacked into a scratch folder: the unit runs the service without -dbtool, the shipped
// configuration is the example, cardbot-deploy finds the cardbot beside it, that cardbot
// deploys and serves, and cardbot-send-webhook reads the package's configuration unless told
// otherwise.
TEST_F(PackageE2E, TheUnpackedExecutablesDeployAndServe) {
  support::TempDir root;
  // "-x" only extracts the file tree and runs no maintainer script, so no user is made and no root
  // rights are needed.
  DpkgDeb({"-x", deb_, root.Path()});
  const std::string unit = ReadFile(root.Path() + "/lib/systemd/system/cardbot.service");
  // The line breaks at both ends pin the whole line: a further flag after the path would fail the
  // match.
  EXPECT_THAT(unit, HasSubstr("\nExecStart=/usr/bin/cardbot -config /etc/cardbot/config.yml\n"));
  EXPECT_THAT(unit, HasSubstr("\nLimitNOFILE=65536\n"));
  EXPECT_THAT(unit, Not(HasSubstr("-dbtool")));
  EXPECT_EQ(ReadFile(root.Path() + "/etc/cardbot/config.yml"),
            ReadFile(std::string(support::kSourceDir) + "/config.example.yml"));

  support::TempDir work;
  work.Write("deploy.yml", support::PgConfigYaml(support::CreateDatabase(), 0, "package"));
  // CARDBOT_BIN is taken out of the child's environment, since a value set on the developer's
  // machine could point to another cardbot than the unpacked one.
  support::ProcessResult deployed =
      support::RunProcess(root.Path() + "/usr/bin/cardbot-deploy", {"deploy.yml"},
                          {.workDir = work.Path(), .env = {{"CARDBOT_BIN", std::nullopt}}});
  EXPECT_EQ(deployed.exitStatus, 0) << deployed.err;
  EXPECT_THAT(deployed.err, HasSubstr("Run Version: 3, FileName: 20190115-1.sql\n"));

  // Asks for a second database, so that the service started with -dbtool has its own scripts to
  // run and does not lean on what cardbot-deploy did above.
  work.Write("config.yml", support::PgConfigYaml(support::CreateDatabase(), 0, "package"));
  support::ChildProcess service(root.Path() + "/usr/bin/cardbot", {"-dbtool"},
                                {.workDir = work.Path()});
  std::optional<std::string> line =
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(60));
  // Fatal, because `line` is dereferenced below; the service's output so far tells why it did not
  // come up.
  ASSERT_TRUE(line) << service.Output(support::Stream::kStderr);
  EXPECT_THAT(service.Output(support::Stream::kStderr),
              HasSubstr("Run Version: 3, FileName: 20190115-1.sql\n"));
  // The port is whatever the service reports: "... HTTP on :43121" gives "43121", the text after
  // the last colon.
  const std::string port = line->substr(line->rfind(':') + 1);
  abuse::RawClient client(static_cast<unsigned short>(std::stoi(port)));
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // No answer in time becomes an empty HttpAnswer, so the comparison fails with a message instead
  // of dereferencing an empty optional.
  EXPECT_EQ(client.ReadAnswer().value_or(abuse::HttpAnswer{}).body, "Hello");

  const std::string send_webhook = root.Path() + "/usr/bin/cardbot-send-webhook";
  support::ProcessResult sent = support::RunProcess(
      send_webhook, {"-c", "config.yml", "-u", "http://127.0.0.1:" + port + "/line"},
      {.workDir = work.Path()});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "HTTP 200 OK\n{\"message\":\"success\"}\n");
  // On a machine that has this file the run without arguments would read the real configuration,
  // so the default path is checked only where it is absent.
  if (!std::filesystem::exists("/etc/cardbot/config.yml")) {
    support::ProcessResult by_default = support::RunProcess(send_webhook, {}, {});
    EXPECT_EQ(by_default.err,
              "cardbot-send-webhook: /etc/cardbot/config.yml: config file not exists\n");
  }
}

// Every path under `root`, folders ending in "/", links as "PATH -> TARGET", sorted.
std::string Tree(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Cuts `root` and the slash after it, so `root` itself must not end in a slash.
    std::string line = entry.path().string().substr(root.size() + 1);
    // Links are asked for first because is_directory() follows them: a link to a folder would
    // otherwise be listed as a folder.
    if (entry.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "/";
    }
    lines.push_back(line);
  }
  // A directory iterator has no fixed order. The sort is by bytes, so "cardbot-monitor.socket"
  // comes before "cardbot.service.d/".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The maintainer script on a root of the test's own (dpkg's DPKG_ROOT): purging removes what
// enabling and `systemctl edit` made for the package's units and the access log, and nothing of
// anything else's.
TEST(PackagePostrm, PurgeRemovesTheLinksAndDropInsOfItsOwnUnitsOnly) {
  support::TempDir root;
  const std::string etc = root.Path() + "/etc/systemd/system/";
  // Makes the link's parent folders as needed. The target need not exist, so the links may dangle
  // under the scratch root.
  const auto link = [&](const std::string& target, const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(etc + name).parent_path());
    std::filesystem::create_symlink(target, etc + name);
  };
  link("/lib/systemd/system/cardbot.service", "multi-user.target.wants/cardbot.service");
  link("/lib/systemd/system/cardbot.socket", "sockets.target.wants/cardbot.socket");
  // Points into /usr/lib where the two links above use /lib: the purge has to know the package's
  // units by either path.
  link("/usr/lib/systemd/system/cardbot-monitor.socket",
       "sockets.target.wants/cardbot-monitor.socket");
  // Another package's link in the same folder: it must stay, and so must the folder that holds it.
  link("/lib/systemd/system/ssh.socket", "sockets.target.wants/ssh.socket");
  // An operator's own unit of the same name, and a masked one: theirs, not the package's.
  link("/etc/systemd/system/cardbot.service", "default.target.wants/cardbot.service");
  link("/dev/null", "cardbot-monitor.socket");
  // The service's drop-in folder also holds limits.conf, so only override.conf may go. The
  // socket's folder holds nothing else and goes as a whole.
  root.Write("etc/systemd/system/cardbot.service.d/override.conf", "[Service]\n");
  root.Write("etc/systemd/system/cardbot.service.d/limits.conf", "[Service]\n");
  root.Write("etc/systemd/system/cardbot.socket.d/override.conf", "[Socket]\n");
  // An empty folder that is not the package's: the purge may clear away folders it has emptied
  // itself, such as multi-user.target.wants, but not this one.
  std::filesystem::create_directories(etc + "getty.target.wants");
  for (const char* log : {"access.log", "access.log.1", "access.log.2.gz"}) {
    root.Write(std::string("var/log/cardbot/") + log, "[CARDBOT] ...\n");
  }
  const std::string before = Tree(root.Path());

  const std::string postrm = std::string(support::kSourceDir) + "/packaging/deb/postrm";
  const support::ProcessOptions on_root{.env = {{"DPKG_ROOT", root.Path()}}};
  support::ProcessResult removed = support::RunProcess(postrm, {"remove"}, on_root);
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  // A plain remove must leave the tree exactly as it was; only the purge below may delete.
  EXPECT_EQ(Tree(root.Path()), before);

  support::ProcessResult purged = support::RunProcess(postrm, {"purge"}, on_root);
  EXPECT_EQ(purged.exitStatus, 0) << purged.err;
  // The whole tree is compared, so both a leftover and a deletion too many show up. var/log stays
  // although the cardbot folder in it is gone.
  EXPECT_EQ(Tree(root.Path()),
            "etc/\n"
            "etc/systemd/\n"
            "etc/systemd/system/\n"
            "etc/systemd/system/cardbot-monitor.socket -> /dev/null\n"
            "etc/systemd/system/cardbot.service.d/\n"
            "etc/systemd/system/cardbot.service.d/limits.conf\n"
            "etc/systemd/system/default.target.wants/\n"
            "etc/systemd/system/default.target.wants/cardbot.service -> "
            "/etc/systemd/system/cardbot.service\n"
            "etc/systemd/system/getty.target.wants/\n"
            "etc/systemd/system/sockets.target.wants/\n"
            "etc/systemd/system/sockets.target.wants/ssh.socket -> "
            "/lib/systemd/system/ssh.socket\n"
            "var/\n"
            "var/log/\n");
}

}  // namespace
