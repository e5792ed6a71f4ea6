// The image of contrib/Containerfile, built and run as an operator would where no registry is
// reachable: its base from a root file system that mmdebstrap makes from Debian's packages, the
// package from scripts/package, podman to build and run it against the test database. The
// service runs as process 1 under the image's fixed uid, answers, and ends by SIGTERM with
// status 143 once drained. Slow: a release build, a Debian download and an image build. Needs
// root, podman, runc and mmdebstrap (scripts/install-deps); skipped without them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/containers.hpp"
#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Runs `exe` with `args`; the test fails on a status other than 0.
support::ProcessResult RunTool(const std::string& exe, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
  support::ProcessResult result = support::RunProcess(exe, args, {.timeout = timeout});
  EXPECT_EQ(result.exitStatus, 0) << exe << " " << (args.empty() ? "" : args[0]) << ":\n"
                                  << result.err << result.out;
  return result;
}

using e2e::GetUntilAnswered;
using e2e::Podman;
using e2e::PodmanRun;

class ContainerE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: podman builds and runs the image";
    for (const char* tool : {"/usr/bin/podman", "/usr/bin/mmdebstrap", "/usr/sbin/runc"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " (scripts/install-deps)";
    }
    usable_ = true;
  }
  void TearDown() override {
    if (!usable_) return;
    support::RunProcess("/usr/bin/podman", Podman({"rm", "-f", container_}));
    support::RunProcess("/usr/bin/podman", {"rmi", "-f", image_, base_});
  }

  const std::string tag_ = std::to_string(::getpid());
  const std::string base_ = "localhost/cardbot-test-debian:" + tag_;
  const std::string image_ = "localhost/cardbot-test:" + tag_;
  const std::string container_ = "cardbot-test-" + tag_;
  support::TempDir dir_;
  bool usable_ = false;
};

TEST_F(ContainerE2E, TheImageServesAndDrainsAsProcessOne) {
  // The package, and the base image from Debian's packages.
  support::ProcessResult package = RunTool(std::string(support::kSourceDir) + "/scripts/package",
                                           {dir_.Path()}, std::chrono::minutes(15));
  ASSERT_EQ(package.exitStatus, 0);
  const std::string rootfs = dir_.Path() + "/rootfs.tar";
  ASSERT_EQ(RunTool("/usr/bin/mmdebstrap", {"--variant=apt", "--quiet", "bookworm", rootfs},
                    std::chrono::minutes(10))
                .exitStatus,
            0);
  ASSERT_EQ(RunTool("/usr/bin/podman", {"import", rootfs, base_}).exitStatus, 0);
  std::filesystem::remove(rootfs);

  // The image, as the Containerfile's own comment builds it.
  ASSERT_EQ(
      RunTool("/usr/bin/podman",
              {"build", "--isolation", "chroot", "--network", "host", "--build-arg",
               "BASE=" + base_, "-f", std::string(support::kSourceDir) + "/contrib/Containerfile",
               "-t", image_, dir_.Path()},
              std::chrono::minutes(10))
          .exitStatus,
      0);
  EXPECT_EQ(RunTool("/usr/bin/podman", PodmanRun({"--rm", "--entrypoint", "id", image_, "-u"})).out,
            "999\n");

  // Its configuration, readable by the image's user, mounted where the image reads it.
  const int port = support::ClosedPort();
  const int monitor = support::ClosedPort();
  const std::string config_dir = dir_.Path() + "/config";
  dir_.Write("config/config.yml", support::PgConfigYaml(support::CreateDatabase(), port, "secret") +
                                      "monitor:\n  port: " + std::to_string(monitor) +
                                      "\nshutdown: {delay: 1, grace: 2}\n");
  ::chmod(dir_.Path().c_str(), 0755);
  ::chmod(config_dir.c_str(), 0755);
  ::chmod((config_dir + "/config.yml").c_str(), 0644);
  ASSERT_EQ(RunTool("/usr/bin/podman",
                    PodmanRun({"-d", "--name", container_, "--network", "host", "--stop-timeout",
                               "10", "-v", config_dir + ":/etc/cardbot:ro", image_}))
                .exitStatus,
            0);
  EXPECT_EQ(GetUntilAnswered(port, "/"), "200 Hello");
  EXPECT_EQ(GetUntilAnswered(monitor, "/ready"), "200 ready");

  // podman stop sends SIGTERM to process 1, which drains and exits with 128 + 15 (a process 1
  // that ignored the signal would be killed at the stop time-out: 137).
  RunTool("/usr/bin/podman", Podman({"stop", container_}), 30s);
  EXPECT_EQ(
      RunTool("/usr/bin/podman", {"inspect", container_, "--format", "{{.State.ExitCode}}"}).out,
      "143\n");
  support::ProcessResult logs = RunTool("/usr/bin/podman", Podman({"logs", container_}));
  EXPECT_THAT(logs.out + logs.err, HasSubstr("drained in"));
}

}  // namespace
