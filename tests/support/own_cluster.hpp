#pragma once

// A PostgreSQL cluster of a test's own (scripts/pg-cluster in a temporary directory), which the
// test may stop, start again or freeze, apart from the shared one of support/pg_fixture.hpp.
// Part of cardbot_test_pg; it runs scripts/pg-cluster through cardbot_test_process.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace support {

/// A cluster started on construction and stopped on destruction.
class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  /// Whether the first start succeeded.
  bool Started() const { return started_; }
  /// Runs `scripts/pg-cluster COMMAND DIR` ("stop", "start"); whether it succeeded.
  bool Run(const char* command);
  /// The server's processes: the postmaster (postmaster.pid's first line) and its children.
  std::vector<pid_t> ServerPids() const;
  /// The postmaster alone.
  pid_t Postmaster() const;
  /// The configuration of a service on this cluster's database (`port`, `database`).
  std::string ConfigYaml(int http_port = 0) const;
  /// A libpq URL of this cluster's database, with `application_name` set to `application`.
  std::string Url(const std::string& application) const;

 private:
  std::map<std::string, std::string> ReadEnv() const;

  TempDir dir_;  // pg-cluster gives it to the server's user
  bool started_ = false;
};

/// Stops processes with SIGSTOP, as a database that hangs; resumes them with SIGCONT when it
/// ends, also when the test fails.
class Frozen {
 public:
  explicit Frozen(std::vector<pid_t> pids);
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  void Thaw();

 private:
  std::vector<pid_t> pids_;
};

}  // namespace support
