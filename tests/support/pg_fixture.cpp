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
#include <map>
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

// The two servers a test process may use.
enum class Kind { kPlain, kTls };
constexpr int kKinds = 2;
int Index(Kind kind) { return static_cast<int>(kind); }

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
// its directory. The signal handlers need its pid and the pipe as plain integers, one pair for
// each kind of server.
std::atomic<int> watchdog_pipe[kKinds] = {-1, -1};
std::atomic<pid_t> watchdog_pid[kKinds] = {-1, -1};

void AwaitWatchdog(Kind kind) {
  int fd = watchdog_pipe[Index(kind)].exchange(-1);
  if (fd < 0) return;
  close(fd);
  while (waitpid(watchdog_pid[Index(kind)], nullptr, 0) < 0 && errno == EINTR) {
  }
}

void OnSignal(int signal) {
  AwaitWatchdog(Kind::kPlain);
  AwaitWatchdog(Kind::kTls);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void StartWatchdog(Kind kind, const std::string& dir) {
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
  watchdog_pid[Index(kind)] = pid;
  watchdog_pipe[Index(kind)] = fds[1];
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

// The settings of an env file that scripts/pg-cluster wrote, as NAME=VALUE lines.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::ifstream env(path);
  if (!env) throw std::runtime_error("pg_fixture: cannot read " + path);
  std::map<std::string, std::string> settings;
  std::string line;
  while (std::getline(env, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// Starts a cluster of `kind` in a fresh temporary directory and returns the path of its env file.
std::string StartOwnCluster(Kind kind) {
  char dir_template[] = "/tmp/cardbot-pgtest.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("pg_fixture: mkdtemp failed");
  std::string dir = dir_template;
  StartWatchdog(kind, dir);  // first, so that a failed start is cleaned up too
  std::vector<std::string> command = {ScriptPath(), "start", dir};
  if (kind == Kind::kTls) command.insert(command.begin() + 2, "--tls");
  if (Run(command) != 0) {
    throw std::runtime_error("pg_fixture: scripts/pg-cluster start " + dir + " failed");
  }
  return dir + "/env";
}

// The plain server's settings come from the environment, which a cluster of the process's own
// sets for its children too; the TLS server's from its env file, whose names are the same.
std::map<std::string, std::string> Settings(Kind kind) {
  if (kind == Kind::kTls) {
    const char* file = std::getenv("CARDBOT_PG_TLS_ENV");
    return ReadEnvFile(file != nullptr ? std::string(file) : StartOwnCluster(Kind::kTls));
  }
  if (std::getenv("CARDBOT_PG_PORT") == nullptr) {
    for (const auto& [name, value] : ReadEnvFile(StartOwnCluster(Kind::kPlain))) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::map<std::string, std::string> settings;
  for (const char* name : kVariables) {
    if (const char* value = std::getenv(name)) settings[name] = value;
  }
  return settings;
}

std::string Setting(const std::map<std::string, std::string>& settings, const std::string& name) {
  auto it = settings.find(name);
  if (it == settings.end()) throw std::runtime_error("pg_fixture: " + name + " unset");
  return it->second;
}

std::string UrlFor(const PgServer& server, const std::string& db) {
  return "postgres://" + server.user + ":" + server.pass + "@" + server.host + ":" +
         std::to_string(server.port) + "/" + db + "?sslmode=disable";
}

PgServer ServerFrom(Kind kind, const std::map<std::string, std::string>& settings) {
  PgServer server;
  server.host = Setting(settings, kVariables[0]);
  server.port = std::stoi(Setting(settings, kVariables[1]));
  server.user = Setting(settings, kVariables[2]);
  server.pass = Setting(settings, kVariables[3]);
  server.db = Setting(settings, kVariables[4]);
  server.socket_dir = Setting(settings, kVariables[5]);
  if (kind == Kind::kTls) server.ca_file = Setting(settings, "CARDBOT_PG_SSLROOTCERT");
  return server;
}

// The process's server and the databases it made. Lives until the process exits; the
// clean-up runs only in the process that made it, never in a forked child (death tests).
class Fixture {
 public:
  // A failure to start is kept and reported to every caller: no second start is tried.
  explicit Fixture(Kind kind)
      : kind_(kind),
        owner_(getpid()),
        own_cluster_(std::getenv(kind == Kind::kTls ? "CARDBOT_PG_TLS_ENV" : "CARDBOT_PG_PORT") ==
                     nullptr) {
    try {
      server_ = ServerFrom(kind, Settings(kind));
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  ~Fixture() {
    if (getpid() != owner_) return;
    if (!own_cluster_) DropDatabases();
    if (admin_) PQfinish(admin_);
    AwaitWatchdog(kind_);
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

  const Kind kind_;
  const pid_t owner_;
  const bool own_cluster_;  // removed whole at exit, so its databases need no dropping
  PgServer server_;
  std::string error_;
  std::mutex mu_;
  PGconn* admin_ = nullptr;
  std::vector<std::string> created_;
  std::mt19937 random_{std::random_device{}()};
};

Fixture& Instance(Kind kind) {
  if (kind == Kind::kTls) {
    static Fixture tls(Kind::kTls);
    return tls;
  }
  static Fixture plain(Kind::kPlain);
  return plain;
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

const PgServer& Pg() { return Instance(Kind::kPlain).Server(); }

const PgServer& PgTls() { return Instance(Kind::kTls).Server(); }

std::string CreateDatabase() { return Instance(Kind::kPlain).CreateDatabase(); }

std::string CreateTlsDatabase() { return Instance(Kind::kTls).CreateDatabase(); }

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
