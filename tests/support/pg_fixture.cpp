#include "support/pg_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace support {
namespace {

const char* const kVariables[] = {"CARDBOT_PG_HOST", "CARDBOT_PG_PORT", "CARDBOT_PG_USER",
                                  "CARDBOT_PG_PASS", "CARDBOT_PG_DB",   "CARDBOT_PG_SOCKET_DIR"};

std::string ScriptPath() { return std::string(kSourceDir) + "/scripts/pg-cluster"; }

// Runs `argv` with standard output discarded (standard error stays, for its messages) and
// returns its exit status, -1 when it could not run.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The watchdog of a cluster this process started: a process of its own session that waits
// for the end of a pipe whose only writer is this process, then stops the cluster and removes
// its directory. The signal handlers need its pid and the pipe as plain integers.
std::atomic<int> watchdog_pipe{-1};
std::atomic<pid_t> watchdog_pid{-1};

void AwaitWatchdog() {
  int fd = watchdog_pipe.exchange(-1);
  if (fd < 0) return;
  close(fd);
  while (waitpid(watchdog_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void OnSignal(int signal) {
  AwaitWatchdog();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void StartWatchdog(const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pg_fixture: pipe failed");
  std::string script = ScriptPath();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("pg_fixture: fork failed");
  if (pid == 0) {
    setsid();
    dup2(fds[0], STDIN_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", "read -r _; \"$0\" stop \"$1\"; rm -rf \"$1\"", script.c_str(),
          dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  watchdog_pid = pid;
  watchdog_pipe = fds[1];
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

// Starts a cluster in a fresh temporary directory and exports its settings.
void StartOwnCluster() {
  char dir_template[] = "/tmp/cardbot-pgtest.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("pg_fixture: mkdtemp failed");
  std::string dir = dir_template;
  StartWatchdog(dir);  // first, so that a failed start is cleaned up too
  if (Run({ScriptPath(), "start", dir}) != 0) {
    throw std::runtime_error("pg_fixture: scripts/pg-cluster start " + dir + " failed");
  }
  std::ifstream env(dir + "/env");
  std::string line;
  while (std::getline(env, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
  }
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string("pg_fixture: ") + name + " unset");
  return value;
}

std::string UrlFor(const PgServer& server, const std::string& db) {
  return "postgres://" + server.user + ":" + server.pass + "@" + server.host + ":" +
         std::to_string(server.port) + "/" + db + "?sslmode=disable";
}

PgServer ServerFromEnvironment() {
  PgServer server;
  server.host = Variable(kVariables[0]);
  server.port = std::stoi(Variable(kVariables[1]));
  server.user = Variable(kVariables[2]);
  server.pass = Variable(kVariables[3]);
  server.db = Variable(kVariables[4]);
  server.socket_dir = Variable(kVariables[5]);
  return server;
}

// The process's server and the databases it made. Lives until the process exits; the
// clean-up runs only in the process that made it, never in a forked child (death tests).
class Fixture {
 public:
  // A failure to start is kept and reported to every caller: no second start is tried.
  Fixture() : owner_(getpid()), own_cluster_(std::getenv("CARDBOT_PG_PORT") == nullptr) {
    try {
      if (own_cluster_) StartOwnCluster();
      server_ = ServerFromEnvironment();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  ~Fixture() {
    if (getpid() != owner_) return;
    if (!own_cluster_) DropDatabases();
    if (admin_) PQfinish(admin_);
    AwaitWatchdog();
  }

  const PgServer& Server() const {
    if (!error_.empty()) throw std::runtime_error(error_);
    return server_;
  }

  std::string CreateDatabase() {
    Server();
    std::lock_guard lock(mu_);
    std::string name = "cardbot_t" + std::to_string(owner_) + "_" +
                       std::to_string(created_.size()) + "_" + std::to_string(random_());
    Execute("CREATE DATABASE \"" + name + "\" TEMPLATE template0");
    created_.push_back(name);
    return name;
  }

 private:
  // Runs one administrative statement on the role's own database.
  void Execute(const std::string& sql) {
    if (admin_ != nullptr && PQstatus(admin_) != CONNECTION_OK) {
      PQfinish(admin_);
      admin_ = nullptr;
    }
    if (admin_ == nullptr) {
      admin_ = PQconnectdb(UrlFor(server_, server_.db).c_str());
      PQsetNoticeProcessor(
          admin_, [](void*, const char*) {}, nullptr);
    }
    PGresult* result = PQexec(admin_, sql.c_str());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    std::string message = PQerrorMessage(admin_);
    PQclear(result);
    if (!ok) throw std::runtime_error("pg_fixture: " + sql + ": " + message);
  }

  // Keeps a persistent cluster from filling up with test databases.
  void DropDatabases() {
    std::lock_guard lock(mu_);
    for (const std::string& name : created_) {
      try {
        Execute("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
      } catch (const std::runtime_error&) {
        // Nothing to be done at exit; the cluster keeps the database.
      }
    }
  }

  const pid_t owner_;
  const bool own_cluster_;  // removed whole at exit, so its databases need no dropping
  PgServer server_;
  std::string error_;
  std::mutex mu_;
  PGconn* admin_ = nullptr;
  std::vector<std::string> created_;
  std::mt19937 random_{std::random_device{}()};
};

Fixture& Instance() {
  static Fixture fixture;
  return fixture;
}

// A YAML double-quoted scalar holding `text` exactly.
std::string YamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const PgServer& Pg() { return Instance().Server(); }

std::string CreateDatabase() { return Instance().CreateDatabase(); }

std::string PgUrl(const std::string& db) { return UrlFor(Pg(), db); }

std::string PgConfigYaml(const std::string& db, int http_port, const std::string& line_secret) {
  const PgServer& server = Pg();
  std::string host = server.host + ":" + std::to_string(server.port);
  return "port: " + std::to_string(http_port) + "\n" +      //
         "database:\n" +                                    //
         "  host: " + YamlQuoted(host) + "\n" +             //
         "  port: " + std::to_string(server.port) + "\n" +  //
         "  user: " + YamlQuoted(server.user) + "\n" +      //
         "  pass: " + YamlQuoted(server.pass) + "\n" +      //
         "  db: " + YamlQuoted(db) + "\n" +                 //
         "line:\n" +                                        //
         "  secret: " + YamlQuoted(line_secret) + "\n";
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!bound) throw std::runtime_error("pg_fixture: no free loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace support
