/*
 * Builds podman argument lists without running them, PodmanRun by way of Podman, and polls a local
 * port over fresh connections.
 */
#include "e2e/containers.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "e2e/raw_client.hpp"

namespace e2e {

std::vector<std::string> Podman(std::vector<std::string> args) {
  std::vector<std::string> all;
  // This file sits at the mount's root only under pure cgroup v2.
  if (!std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    all = {"--runtime", "runc", "--cgroup-manager", "cgroupfs"};
  }
  // Global options must precede the subcommand that opens `args`.
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::vector<std::string> PodmanRun(std::vector<std::string> args) {
  std::vector<std::string> run = {"run", "--ulimit", "nofile=4096:4096", "--ulimit",
                                  "nproc=4096:4096"};
  // `args` holds the image name, and podman hands whatever follows that to the container.
  run.insert(run.end(), args.begin(), args.end());
  return Podman(run);
}

std::string GetUntilAnswered(int port, const std::string& path) {
  using namespace std::chrono_literals;
  // Sleeping in the loop's step makes `continue` wait too.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    abuse::RawClient client(static_cast<unsigned short>(port));
    if (!client.Connected() || !client.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"))
      continue;
    // Any status ends the polling, even an error.
    if (std::optional<abuse::HttpAnswer> answer = client.ReadAnswer(2000ms)) {
      return std::to_string(answer->status) + " " + answer->body;
    }
  }
  return "no answer";
}

}  // namespace e2e
