// cardbot-deploy as an operator runs it beside the service: the deployment runs on a port of its
// own while the service holds the configured one, and its outcome is the command's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/raw_client.hpp"
#include "pg/pg.hpp"
#include "support/pg_fixture.hpp"
#include "support/pg_rows.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::seconds;
using testing::EndsWith;
using testing::HasSubstr;

const std::string kDeployScript = std::string(support::kSourceDir) + "/contrib/cardbot-deploy";
const std::string kDeployedFromNothing =
    "Database Schema Version is  -1\n"
    "Run Version: 1, FileName: main.sql\n"
    "Run Version: 2, FileName: 20190106-1.sql\n"
    "Run Version: 3, FileName: 20190115-1.sql\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DeployCommandE2E : public testing::Test {
 protected:
  // Runs cardbot-deploy with the test build of cardbot; its private files go under tmp_.
  support::ProcessResult Deploy(const std::vector<std::string>& args) {
    return support::RunProcess(
        kDeployScript, args,
        {.workDir = dir_.Path(),
         .env = {{"CARDBOT_BIN", support::kCardbotBin}, {"TMPDIR", tmp_.Path()}},
         .timeout = seconds(60)});
  }

  support::TempDir dir_;
  support::TempDir tmp_;
  support::FreshDatabase db_;
};

// The service runs on the configured port; deploying with the same configuration still works,
// and the service goes on serving.
TEST_F(DeployCommandE2E, DeploysBesideAServiceThatHoldsTheConfiguredPort) {
  dir_.Write("serve.yml", support::PgConfigYaml(db_.Name(), 0, "deploy-secret"));
  support::ChildProcess service(support::kCardbotBin, {"-config", "serve.yml"},
                                {.workDir = dir_.Path()});
  std::optional<std::string> line =
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << service.Output(support::Stream::kStderr);
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  const std::string config = dir_.Write("config.yml", support::PgConfigYaml(db_.Name(), port, "s"));

  support::ProcessResult first = Deploy({"config.yml"});
  EXPECT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.err, kDeployedFromNothing);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(db_.Query("select version from public.version_ctrl order by 1"), "1\n2\n3\n");
  // Again: nothing pending.
  support::ProcessResult again = Deploy({config});
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err, "Database Schema Version is  3\n");

  // The operator's file is left as it was, and no copy of it (it holds the password) remains.
  EXPECT_EQ(ReadFile(config), support::PgConfigYaml(db_.Name(), port, "s"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
  abuse::RawClient client(static_cast<unsigned short>(port));
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().value_or(abuse::HttpAnswer{}).body, "Hello");
}

// The service's own configuration, copied as the README says, holds sections that a deployment
// has no use for and that would clash with the running service (its monitoring port) or need
// what the deployment lacks (a certificate); and only its first document counts.
TEST_F(DeployCommandE2E, TheCopyLeavesOutWhatADeploymentHasNoUseFor) {
  const int monitor_port = support::ClosedPort();
  const std::string monitor =
      "monitor:\n  host: 127.0.0.1\n  port: " + std::to_string(monitor_port) + "\n";
  dir_.Write("serve.yml", support::PgConfigYaml(db_.Name(), 0, "s") + monitor);
  support::ChildProcess service(support::kCardbotBin, {"-config", "serve.yml"},
                                {.workDir = dir_.Path()});
  std::optional<std::string> line =
      service.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << service.Output(support::Stream::kStderr);
  ASSERT_THAT(service.Output(support::Stream::kStderr), HasSubstr("Monitoring on http://"));
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  const std::string own = support::PgConfigYaml(db_.Name(), port, "s");

  struct Case {
    const char* what;
    std::string config;
    std::string err;
  } cases[] = {
      {"monitor, shutdown and tls sections",
       own + monitor +
           "shutdown:\n  grace: 30\n  delay: 30\n"
           "tls: {cert: /nonexistent/fullchain.pem, key: /nonexistent/privkey.pem}\n",
       kDeployedFromNothing},
      {"a second document", "%YAML 1.1\n---\n" + own + "...\n---\nport: 1\n",
       "Database Schema Version is  3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("config.yml", c.config);
    support::ProcessResult deployed = Deploy({"config.yml"});
    EXPECT_EQ(deployed.exitStatus, 0) << deployed.err;
    EXPECT_EQ(deployed.err, c.err);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
  }
  EXPECT_EQ(db_.Query("select version from public.version_ctrl order by 1"), "1\n2\n3\n");
}

TEST_F(DeployCommandE2E, AFailureEndsWithStatus1AndItsError) {
  dir_.Write("config.yml", support::PgConfigYaml(db_.Name(), 0, "s"));
  // A version table without rows: the version probe reads null, and the deployment fails.
  ASSERT_EQ(db_.Query("create table public.version_ctrl (version integer)"), "");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err_end;
  };
  const Case cases[] = {
      {"failed deployment", {"config.yml"}, 1, "cannot read null as int64\n"},
      {"missing file", {"missing.yml"}, 1, "cardbot-deploy: cannot read missing.yml\n"},
      {"no file named", {}, 2, "usage: cardbot-deploy CONFIG\n"},
      {"a flag", {"-dbtool"}, 2, "usage: cardbot-deploy CONFIG\n"},
  };
  for (const Case& c : cases) {
    support::ProcessResult result = Deploy(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.what << ": " << result.err;
    EXPECT_THAT(result.err, EndsWith(c.err_end)) << c.what;
    EXPECT_THAT(result.err, Not(HasSubstr("Listening"))) << c.what;
  }
  EXPECT_EQ(db_.Query("select count(*) from public.version_ctrl"), "0\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
}

}  // namespace
