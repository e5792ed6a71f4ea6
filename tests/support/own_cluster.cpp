#include "support/own_cluster.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "support/support.hpp"

namespace support {

OwnCluster::OwnCluster() { started_ = Run("start"); }

OwnCluster::~OwnCluster() { Run("stop"); }

bool OwnCluster::Run(const char* command) {
  ProcessResult result = RunProcess(std::string(kSourceDir) + "/scripts/pg-cluster",
                                    {command, dir_.Path()}, {.timeout = std::chrono::seconds(120)});
  return result.exitStatus == 0;
}

pid_t OwnCluster::Postmaster() const {
  std::ifstream pid_file(dir_.Path() + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pid_file >> postmaster)) return 0;
  return postmaster;
}

std::vector<pid_t> OwnCluster::ServerPids() const {
  const pid_t postmaster = Postmaster();
  if (postmaster == 0) return {};
  std::vector<pid_t> pids{postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == postmaster) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string OwnCluster::ConfigYaml(int http_port) const {
  std::map<std::string, std::string> env = ReadEnv();
  return "port: " + std::to_string(http_port) + "\ndatabase:\n  host: \"127.0.0.1:" + env["CARDBOT_PG_PORT"] +
         "\"\n  user: " + env["CARDBOT_PG_USER"] + "\n  pass: \"" + env["CARDBOT_PG_PASS"] +
         "\"\n  db: " + env["CARDBOT_PG_DB"] + "\n";
}

std::string OwnCluster::Url(const std::string& application) const {
  std::map<std::string, std::string> env = ReadEnv();
  return "postgres://" + env["CARDBOT_PG_USER"] + ":" + env["CARDBOT_PG_PASS"] +
         "@127.0.0.1:" + env["CARDBOT_PG_PORT"] + "/" + env["CARDBOT_PG_DB"] +
         "?sslmode=disable&application_name=" + application;
}

std::map<std::string, std::string> OwnCluster::ReadEnv() const {
  std::map<std::string, std::string> env;
  std::ifstream file(dir_.Path() + "/env");
  for (std::string line; std::getline(file, line);) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

Frozen::Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
  for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
}

void Frozen::Thaw() {
  for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  pids_.clear();
}

}  // namespace support
