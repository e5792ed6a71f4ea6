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
#include <fstream>
#include <iterator>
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
    if (!kube_play_.empty())
      support::RunProcess("/usr/bin/podman", Podman({"kube", "down", kube_play_}));
    support::RunProcess("/usr/bin/podman", Podman({"rm", "-f", container_}));
    support::RunProcess("/usr/bin/podman", {"rmi", "-f", image_, base_});
  }

  // The package, the base image from Debian's packages, and the image of contrib/Containerfile.
  void BuildImage() {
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
  }

  const std::string tag_ = std::to_string(::getpid());
  const std::string base_ = "localhost/cardbot-test-debian:" + tag_;
  const std::string image_ = "localhost/cardbot-test:" + tag_;
  const std::string container_ = "cardbot-test-" + tag_;
  support::TempDir dir_;
  std::string kube_play_;  // the file of a kube play to take down
  bool usable_ = false;
};

TEST_F(ContainerE2E, TheImageServesAndDrainsAsProcessOne) {
  ASSERT_NO_FATAL_FAILURE(BuildImage());
  EXPECT_EQ(RunTool("/usr/bin/podman", PodmanRun({"--rm", "--entrypoint", "id", image_, "-u"})).out,
            "999\n");

  // Its configuration, the image's user's alone (uid 999, mode 600, as the README installs it),
  // mounted where the image reads it.
  const int port = support::ClosedPort();
  const int monitor = support::ClosedPort();
  const std::string config_dir = dir_.Path() + "/config";
  const std::string config = dir_.Write(
      "config/config.yml", support::PgConfigYaml(support::CreateDatabase(), port, "secret") +
                               "monitor:\n  port: " + std::to_string(monitor) +
                               "\nshutdown: {delay: 1, grace: 2}\n");
  ::chmod(dir_.Path().c_str(), 0755);
  ASSERT_EQ(::chown(config_dir.c_str(), 999, 999), 0);
  ASSERT_EQ(::chown(config.c_str(), 999, 999), 0);
  ::chmod(config_dir.c_str(), 0700);
  ::chmod(config.c_str(), 0600);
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

// `text` with `from` replaced by `to`; the test fails when `from` is not in it, so that a change
// of the manifests that the copy no longer follows shows.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the manifest: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ReadManifest(const std::string& name) {
  std::ifstream in(std::string(support::kSourceDir) + "/contrib/kubernetes/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// contrib/kubernetes/deployment.yaml as podman kube play (4.3) can run it beside the test's
// database: the configuration from a ConfigMap (a Secret volume crashes it), numbered probe
// ports (it reads a named one as 0), the host's network (the database is on its loopback, and
// a container on it may list no ports), one replica (they would share the host's ports), the
// test's image, and -dbtool in place of the schema Job (a kind it refuses).
// Its name is `name`: podman names the pod NAME-pod-0 and the container NAME-pod-0-cardbot.
std::string KubePlayCopy(const std::string& name, const std::string& image, int monitor) {
  std::string deployment = ReadManifest("deployment.yaml");
  deployment =
      Replaced(deployment, "metadata:\n  name: cardbot\n", "metadata:\n  name: " + name + "\n");
  deployment = Replaced(deployment, "replicas: 3", "replicas: 1");
  deployment = Replaced(deployment, "    spec:\n      terminationGracePeriodSeconds",
                        "    spec:\n      hostNetwork: true\n      terminationGracePeriodSeconds");
  deployment = Replaced(deployment, "image: cardbot:0.1.0", "image: " + image);
  deployment = Replaced(deployment, R"(args: ["-config", "/etc/cardbot/config.yml"])",
                        R"(args: ["-config", "/etc/cardbot/config.yml", "-dbtool"])");
  const std::size_t ports = deployment.find("          ports:\n");
  const std::size_t probes = deployment.find("          # On the monitoring port");
  EXPECT_LT(ports, probes);
  if (ports < probes) deployment.erase(ports, probes - ports);
  for (int probe = 0; probe < 2; ++probe) {
    deployment = Replaced(deployment, "port: monitor", "port: " + std::to_string(monitor));
  }
  return Replaced(deployment, "secret:\n            secretName: cardbot-config",
                  "configMap:\n            name: cardbot-config");
}

TEST_F(ContainerE2E, APodmanKubePlayCopyOfTheDeploymentServesAndDrains) {
  ASSERT_NO_FATAL_FAILURE(BuildImage());
  const int port = support::ClosedPort();
  const int monitor = support::ClosedPort();
  std::string config = support::PgConfigYaml(support::CreateDatabase(), port, "secret") +
                       "monitor: {port: " + std::to_string(monitor) +
                       ", host: 0.0.0.0}\nshutdown: {delay: 1, grace: 2}\n";
  std::string indented;
  for (std::size_t from = 0; from < config.size();) {
    const std::size_t end = config.find('\n', from);
    indented += "    " + config.substr(from, end - from + 1);
    from = end + 1;
  }
  const std::string play =
      dir_.Write("play.yaml",
                 "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cardbot-config\n"
                 "data:\n  config.yml: |\n" +
                     indented + "---\n" + KubePlayCopy(container_, image_, monitor));
  // kube play has no --ulimit: the limits that any host may set, for every container.
  const std::string conf =
      dir_.Write("containers.conf",
                 "[containers]\ndefault_ulimits = [\"nofile=4096:4096\", \"nproc=4096:4096\"]\n");
  support::ProcessResult played =
      support::RunProcess("/usr/bin/podman", Podman({"kube", "play", play}),
                          {.env = {{"CONTAINERS_CONF", conf}}, .timeout = 2min});
  kube_play_ = play;
  ASSERT_EQ(played.exitStatus, 0) << played.err;
  EXPECT_EQ(GetUntilAnswered(port, "/"), "200 Hello");
  EXPECT_EQ(GetUntilAnswered(monitor, "/ready"), "200 ready");

  RunTool("/usr/bin/podman", Podman({"pod", "stop", container_ + "-pod-0"}), 30s);
  EXPECT_EQ(RunTool("/usr/bin/podman",
                    {"inspect", container_ + "-pod-0-cardbot", "--format", "{{.State.ExitCode}}"})
                .out,
            "143\n");
  support::ProcessResult logs =
      RunTool("/usr/bin/podman", Podman({"logs", container_ + "-pod-0-cardbot"}));
  EXPECT_THAT(logs.out + logs.err, HasSubstr("drained in"));
}

}  // namespace
