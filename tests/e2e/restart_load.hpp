#pragma once

// What a restart costs, counted from the client's side and with the socket kept by a parent:
// a steady webhook load over loopback that reconnects after every close and counts each
// request's fate, and a parent that holds a listening socket and hands it to each child as a
// service manager does (LISTEN_FDS=1, LISTEN_PID, the socket at descriptor 3). Used by the
// restart e2e test and by bench/run's restart scenario (through the restart-load tool).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace restart {

/// The load to send. With `requestsPerSecond` 0 every connection sends its next request as soon
/// as the last is answered (closed loop: `connections` requests always in flight); otherwise the
/// connections share that rate, each sending on its own timer whatever the answers do (open
/// loop), one request outstanding at a time, the next queued behind a slow answer.
struct LoadPlan {
  unsigned short port = 0;
  /// The whole request, head and body, sent as it is.
  std::string request;
  int connections = 1;
  double requestsPerSecond = 0;
  /// An answer that takes longer is counted as timed out and its connection dropped.
  std::chrono::milliseconds answerTimeout{5000};
};

/// What became of the requests. Every request written is `sent`, and is then answered 200,
/// answered otherwise, cut (the connection ended or failed before the whole answer), or timed
/// out. A connection attempt that was refused sent nothing and counts apart.
struct LoadCounts {
  std::uint64_t sent = 0;
  std::uint64_t answered200 = 0;
  std::uint64_t otherStatus = 0;
  std::uint64_t cut = 0;
  std::uint64_t timedOut = 0;
  std::uint64_t refused = 0;

  /// Requests that did not get their 200, refused attempts included.
  std::uint64_t Failed() const { return otherStatus + cut + timedOut + refused; }
  /// Adds the counts of another load.
  LoadCounts& operator+=(const LoadCounts& other);
  /// One line of `key=value` pairs, as bench/run reads it.
  std::string Line() const;
};

/// A signed webhook POST to "/line" with `body`, ready to send.
std::string WebhookRequest(const std::string& body, const std::string& signature);

/// The load of a plan, sent from one thread per connection until Stop().
class WebhookLoad {
 public:
  explicit WebhookLoad(LoadPlan plan);
  ~WebhookLoad();
  WebhookLoad(const WebhookLoad&) = delete;
  WebhookLoad& operator=(const WebhookLoad&) = delete;

  /// The counts so far (requests still in flight are not yet in them).
  LoadCounts Counts() const;
  /// Ends the load: every connection finishes the request it has in flight, then the counts.
  LoadCounts Stop();

 private:
  struct Tally;
  void RunConnection(Tally& tally, std::chrono::nanoseconds period);

  LoadPlan plan_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Tally>> tallies_;
  std::vector<std::thread> threads_;
};

/// A listening socket on 127.0.0.1 that outlives the processes it is handed to, as a service
/// manager keeps one across restarts.
class SocketKeeper {
 public:
  /// Binds 127.0.0.1:`port` (0: a free port) and listens; check Port() != 0.
  explicit SocketKeeper(unsigned short port = 0);
  ~SocketKeeper();
  SocketKeeper(const SocketKeeper&) = delete;
  SocketKeeper& operator=(const SocketKeeper&) = delete;

  /// The bound port, 0 when binding failed.
  unsigned short Port() const { return port_; }

  /// Starts `exe` with `args` (after argv[0]) and the socket at descriptor 3, LISTEN_FDS=1,
  /// LISTEN_FDNAMES=service and LISTEN_PID set to the child's own pid; its standard output and
  /// error go to `outFd` and `errFd`, its input is /dev/null. Returns the child's pid, or -1.
  pid_t StartChild(const std::string& exe, const std::vector<std::string>& args, int outFd,
                   int errFd) const;

  /// Closes the socket here (children keep their copies); for an executable that binds its own.
  void Release();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// Starts `exe` as SocketKeeper::StartChild does, without any socket or LISTEN_ variable.
pid_t StartPlainChild(const std::string& exe, const std::vector<std::string>& args, int outFd,
                      int errFd);

/// Waits up to `timeout` for child `pid` to end and returns its wait status; kills it with
/// SIGKILL and returns nullopt when it outlives the time-out.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

/// How a child ended, as a shell reports it: "143" for SIGTERM, "1" for exit status 1, "killed"
/// for one that outlived WaitChild's time-out.
std::string EndText(std::optional<int> status);

/// Opens `path` for appending (creating it), for a child's output; -1 on failure.
int OpenForAppend(const std::string& path);

/// Whether 127.0.0.1:`port` answers GET "/" with 200 within `timeout`.
bool AnswersRoot(unsigned short port, std::chrono::milliseconds timeout);

/// Whether child `pid` comes to answer GET "/" on `port` within `timeout`; false as soon as it
/// has ended (it is then reaped).
bool Serves(pid_t pid, unsigned short port, std::chrono::milliseconds timeout);

/// How often `needle` occurs in the file at `path` (0 when it cannot be read).
std::uint64_t CountInFile(const std::string& path, const std::string& needle);

}  // namespace restart
