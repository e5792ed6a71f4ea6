// webhook-load: a webhook load that signs every body it sends, for the durable store's scenarios
// of bench/run.
//
//   webhook-load --port P --seconds S --secret SECRET [--connections C] [--rate R]
//                [--events N] [--threads T] [--generator G] [--warmup S] [--redeliver SHARE]
//                [--max-connections M] [--timeout-ms MS] [--acks FILE] [--requests FILE]
//
// Every event has an id and a type of its own (webhook_events.hpp), every body its own
// X-Line-Signature (Base64 HMAC-SHA256 under SECRET). Closed loop without --rate: C connections,
// each sending its next body once the last is answered. Open loop with --rate: R bodies/s in all,
// each sent when due on an idle connection (a new one when none is idle, up to M), whatever the
// answers do; a send that found no connection free is counted late. Latency is counted from the
// request's last byte written to its answer's last byte read. With --redeliver, that share of
// the bodies is sent a second time with the same events and `isRedelivery: true`: half of them
// at once, on another connection while the first copy is still in flight, half 0 to 50 ms after
// the first copy's answer. --acks writes a line per body answered 200: "ACK_MS G SEQ...", the
// events it carried (ACK_MS in Unix milliseconds), after a first line "S G START_MS"; --requests a line per request: "SENT_MS
// STATUS LATENCY_US" (status 0: cut, 1: timed out). Ends after S seconds, or sooner on SIGTERM
// or SIGINT, with one line: "RESULT sent=N answered200=N status503=N other_status=N cut=N
// timed_out=N refused=N repeats=N late=N rps=N p50_us=N p90_us=N p99_us=N p999_us=N max_us=N",
// the rate and percentiles over the answers to requests sent after the warm-up.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool.hpp"
#include "webhook_events.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using webhookevents::EventName;

[[noreturn]] void Fail(const std::string& text) { benchtool::Fail("webhook-load", text); }

std::uint64_t UnixMs() { return static_cast<std::uint64_t>(benchtool::UnixMs()); }

struct Plan {
  unsigned short port = 0;
  std::string secret;
  std::uint32_t generator = 1;
  int connections = 64;
  int maxConnections = 4096;
  double rate = 0;
  int events = 1;
  int threads = 0;
  double seconds = 10;
  double warmup = 0;
  double redeliver = 0;
  std::chrono::milliseconds timeout{5000};
  std::string acksPath;
  std::string requestsPath;
};

// The cores this process may run on: one load thread each by default.
int AllowedCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Plan ReadPlan(int argc, char** argv) {
  auto options = benchtool::ParseOptions("webhook-load", argc, argv);
  auto take = [&](const char* name, auto& out) {
    auto found = options.find(name);
    if (found == options.end()) return;
    try {
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
        out = found->second;
      } else {
        out = static_cast<std::decay_t<decltype(out)>>(std::stod(found->second));
      }
    } catch (const std::exception&) {
      Fail("--" + found->first + " needs a number");
    }
    options.erase(found);
  };
  Plan plan;
  double port = 0, timeoutMs = 5000;
  take("port", port);
  take("secret", plan.secret);
  take("generator", plan.generator);
  take("connections", plan.connections);
  take("max-connections", plan.maxConnections);
  take("rate", plan.rate);
  take("events", plan.events);
  take("threads", plan.threads);
  take("seconds", plan.seconds);
  take("warmup", plan.warmup);
  take("redeliver", plan.redeliver);
  take("timeout-ms", timeoutMs);
  take("acks", plan.acksPath);
  take("requests", plan.requestsPath);
  if (!options.empty()) Fail("unknown option --" + options.begin()->first);
  if (port <= 0 || port > 65535 || plan.secret.empty()) Fail("--port and --secret are needed");
  if (plan.events < 1 || plan.connections < 1 || plan.seconds <= plan.warmup)
    Fail("--events and --connections must be positive, --seconds above --warmup");
  plan.port = static_cast<unsigned short>(port);
  plan.timeout = std::chrono::milliseconds(static_cast<long>(timeoutMs));
  if (plan.threads <= 0) plan.threads = AllowedCores();
  if (plan.rate <= 0) plan.threads = std::min(plan.threads, plan.connections);
  return plan;
}

// Base64 of the HMAC-SHA256 of `body` under `secret`, as X-Line-Signature carries it.
std::string Signature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  unsigned char text[4 * EVP_MAX_MD_SIZE / 3 + 4];
  int written = EVP_EncodeBlock(text, mac, static_cast<int>(length));
  return {reinterpret_cast<char*>(text), static_cast<std::size_t>(written)};
}

// Appends whole lines to a file shared by the load's threads: each thread gathers its lines
// and writes them out in blocks, every write whole lines (O_APPEND keeps writes apart).
class LineFile {
 public:
  explicit LineFile(const std::string& path) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail("cannot open " + path);
  }
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  bool Open() const { return fd_ >= 0; }
  // Writes `lines` out and empties it.
  void Write(std::string& lines) const {
    for (std::size_t done = 0; done < lines.size();) {
      ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
      if (n <= 0) Fail("cannot write a log of the load");
      done += static_cast<std::size_t>(n);
    }
    lines.clear();
  }

 private:
  int fd_ = -1;
};

// What every thread shares: the plan, the sequence numbers, the logs and the stop flag.
struct Shared {
  // The acknowledgements' log starts with "S G START_MS": what the events' ids are made from.
  explicit Shared(const Plan& p) : plan(p), acks(p.acksPath), requests(p.requestsPath) {
    if (!acks.Open()) return;
    std::string line = "S " + std::to_string(plan.generator) + " " + std::to_string(startMs) + "\n";
    acks.Write(line);
  }
  Plan plan;
  std::uint64_t startMs = UnixMs();
  Clock::time_point start = Clock::now();
  std::atomic<std::uint64_t> nextSeqBlock{0};
  std::atomic<bool> stopping{false};
  LineFile acks;
  LineFile requests;
};

// A body to send: its events, and whether it is a repeat of one sent before.
struct Body {
  std::vector<std::uint64_t> seqs;
  bool repeat = false;
};

// What the RESULT line counts, in its order; kMeasured (answers to requests sent after the
// warm-up) makes the rate.
enum Count { kSent, kAnswered200, kStatus503, kOtherStatus, kCut, kTimedOut, kRefused, kRepeats,
             kLate, kMeasured, kCounts };
constexpr const char* kCountNames[kMeasured] = {"sent",     "answered200", "status503",
                                                "other_status", "cut",     "timed_out",
                                                "refused",  "repeats",     "late"};

struct Tally {
  std::array<std::uint64_t, kCounts> counts{};
  std::vector<std::uint32_t> latencies;
  void Add(const Tally& other) {
    for (int i = 0; i < kCounts; ++i) counts[i] += other.counts[i];
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
  }
};

class Worker;

// The longest an open-loop connection waits idle before it is used again, well under any
// server's keep-alive time-out.
constexpr auto kMaxIdle = std::chrono::seconds(2);

// One keep-alive connection: sends a body, reads its answer, then tells its worker.
class Connection {
 public:
  Connection(Worker& worker, asio::io_context& context)
      : worker_(worker), socket_(context), deadline_(context) {}
  void Send(Body body);
  bool Busy() const { return busy_; }
  Clock::time_point IdleSince() const { return idleSince_; }
  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void Write();
  void Read();
  void OnRead(std::size_t bytes);
  // Whether the answer is whole; sets status_ and closeAfter_.
  bool AnswerComplete();
  void Finish(int status);

  Worker& worker_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  Body body_;
  std::string request_;
  std::string answer_;
  char buffer_[16384];
  std::size_t headEnd_ = 0;
  std::size_t answerSize_ = 0;
  int status_ = 0;
  bool closeAfter_ = false;
  bool busy_ = false;
  bool timedOut_ = false;
  Clock::time_point lastByte_;
  Clock::time_point idleSince_ = Clock::now();
  std::uint64_t sentMs_ = 0;
};

// One load thread: its share of the connections (closed loop) or of the rate (open loop).
class Worker {
 public:
  Worker(Shared& shared, int index, int connections, double rate)
      : shared_(shared), index_(index), rate_(rate), ticker_(context_), random_(index * 7919 + 1) {
    for (int i = 0; i < connections; ++i) AddConnection();
  }
  ~Worker() {
    FlushLogs(0);
    for (auto& connection : connections_) connection->Close();
  }

  void Run() {
    if (rate_ > 0) {
      Tick();
    } else {
      for (auto& connection : connections_) connection->Send(NextBody());
    }
    context_.run();
    FlushLogs(0);
  }

  const Tally& Counts() const { return tally_; }
  const Plan& plan() const { return shared_.plan; }
  std::uint64_t StartMs() const { return shared_.startMs; }
  asio::io_context& context() { return context_; }

  // The connection answered (or failed): count it, then send again or wait as the loop asks.
  void Done(Connection& connection, Body body, int status, Clock::time_point lastByte,
            std::uint64_t sentMs) {
    Count(body, status, lastByte, sentMs);
    if (status == 200 && !body.repeat && Chance() && random_() % 2 == 1) {
      auto delay = std::chrono::milliseconds(random_() % 51);
      repeats_.push_back({Clock::now() + delay, Repeat(body)});
    }
    if (shared_.stopping) return;
    if (rate_ > 0) {
      idle_.push_back(&connection);
      Pump();
      return;
    }
    if (status == 0 || status == 1) {
      Retry(connection);
      return;
    }
    connection.Send(NextBody());
  }

  void Refused(Connection& connection, Body body) {
    ++tally_.counts[kRefused];
    if (shared_.stopping) return;
    if (!body.repeat) ReleaseBody(body);
    if (rate_ > 0) {
      idle_.push_back(&connection);
      return;
    }
    Retry(connection);
  }

 private:
  struct PendingRepeat {
    Clock::time_point due;
    Body body;
  };

  void AddConnection() { connections_.push_back(std::make_unique<Connection>(*this, context_)); }

  bool Chance() {
    return shared_.plan.redeliver > 0 &&
           std::uniform_real_distribution<double>(0, 1)(random_) < shared_.plan.redeliver;
  }

  static Body Repeat(const Body& body) { return {body.seqs, true}; }

  // The next body: a repeat that is due, else new events (some of which are sent again).
  Body NextBody() {
    if (!repeats_.empty() && repeats_.front().due <= Clock::now()) {
      Body body = std::move(repeats_.front().body);
      repeats_.pop_front();
      return body;
    }
    Body body;
    for (int i = 0; i < shared_.plan.events; ++i) body.seqs.push_back(NextSeq());
    // Half the repeats go out at once, beside the first copy.
    if (Chance() && random_() % 2 == 0) repeats_.push_front({Clock::now(), Repeat(body)});
    return body;
  }

  // A body that was never sent gives its events back for the next one.
  void ReleaseBody(const Body& body) { spare_.insert(spare_.end(), body.seqs.begin(), body.seqs.end()); }

  std::uint64_t NextSeq() {
    if (!spare_.empty()) {
      std::uint64_t seq = spare_.back();
      spare_.pop_back();
      return seq;
    }
    if (seq_ == seqEnd_) {
      constexpr std::uint64_t kBlock = 4096;
      seq_ = shared_.nextSeqBlock.fetch_add(kBlock) + 1;
      seqEnd_ = seq_ + kBlock;
    }
    return seq_++;
  }

  void Count(const Body& body, int status, Clock::time_point lastByte, std::uint64_t sentMs) {
    ++tally_.counts[kSent];
    if (body.repeat) ++tally_.counts[kRepeats];
    switch (status) {
      case 0: ++tally_.counts[kCut]; break;
      case 1: ++tally_.counts[kTimedOut]; break;
      case 200: ++tally_.counts[kAnswered200]; break;
      case 503: ++tally_.counts[kStatus503]; break;
      default: ++tally_.counts[kOtherStatus];
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastByte);
    if (status >= 100 && lastByte - shared_.start >= Warmup()) {
      ++tally_.counts[kMeasured];
      tally_.latencies.push_back(static_cast<std::uint32_t>(micros.count()));
    }
    if (status == 200 && shared_.acks.Open()) {
      webhookevents::AppendDecimal(acks_, UnixMs());
      acks_ += ' ';
      webhookevents::AppendDecimal(acks_, shared_.plan.generator);
      for (std::uint64_t seq : body.seqs) {
        acks_ += ' ';
        webhookevents::AppendDecimal(acks_, seq);
      }
      acks_ += '\n';
    }
    if (shared_.requests.Open()) {
      webhookevents::AppendDecimal(requests_, sentMs);
      requests_ += ' ';
      webhookevents::AppendDecimal(requests_, static_cast<std::uint64_t>(status));
      requests_ += ' ';
      webhookevents::AppendDecimal(requests_, static_cast<std::uint64_t>(micros.count()));
      requests_ += '\n';
    }
    FlushLogs(1 << 16);
  }

  void FlushLogs(std::size_t above) {
    if (acks_.size() > above) shared_.acks.Write(acks_);
    if (requests_.size() > above) shared_.requests.Write(requests_);
  }

  Clock::duration Warmup() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(shared_.plan.warmup));
  }

  void Retry(Connection& connection) {
    auto timer = std::make_shared<asio::steady_timer>(context_, 10ms);
    timer->async_wait([this, timer, &connection](const boost::system::error_code&) {
      if (!shared_.stopping) connection.Send(NextBody());
    });
  }

  // Open loop: every 100 us, sends what has come due since the start.
  void Tick() {
    if (shared_.stopping) return;
    Pump();
    ticker_.expires_after(100us);
    ticker_.async_wait([this](const boost::system::error_code& error) {
      if (!error) Tick();
    });
  }

  void Pump() {
    auto elapsed = std::chrono::duration<double>(Clock::now() - shared_.start).count();
    auto due = static_cast<std::uint64_t>(elapsed * rate_);
    while (issued_ < due) {
      Connection* connection = FreeConnection();
      if (connection == nullptr) return;
      double dueAt = static_cast<double>(issued_ + 1) / rate_;
      if (elapsed - dueAt > 0.001) ++tally_.counts[kLate];
      ++issued_;
      connection->Send(NextBody());
    }
  }

  Connection* FreeConnection() {
    if (idle_.empty() && connections_.size() < static_cast<std::size_t>(maxConnections())) {
      AddConnection();
      idle_.push_back(connections_.back().get());
    }
    if (idle_.empty()) return nullptr;
    Connection* connection = idle_.back();
    idle_.pop_back();
    // A connection left idle long may be closing at the server's end as the next request goes
    // out on it (the server's idle time-out): one idle for a while is opened anew.
    if (Clock::now() - connection->IdleSince() > kMaxIdle) connection->Close();
    return connection;
  }

  int maxConnections() const {
    return std::max(1, shared_.plan.maxConnections / shared_.plan.threads);
  }

  Shared& shared_;
  int index_;
  double rate_;
  asio::io_context context_;
  asio::steady_timer ticker_;
  std::minstd_rand random_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> idle_;
  std::deque<PendingRepeat> repeats_;
  std::vector<std::uint64_t> spare_;
  std::uint64_t seq_ = 0, seqEnd_ = 0, issued_ = 0;
  std::string acks_, requests_;
  Tally tally_;
};

void Connection::Send(Body body) {
  body_ = std::move(body);
  const Plan& plan = worker_.plan();
  std::string json = R"({"destination":")" + std::string(webhookevents::kDestination) +
                     R"(","events":[)";
  for (std::size_t i = 0; i < body_.seqs.size(); ++i) {
    if (i > 0) json += ',';
    webhookevents::AppendEvent(json, worker_.StartMs(), {plan.generator, body_.seqs[i]}, body_.repeat);
  }
  json += "]}";
  request_.clear();
  request_ += "POST /line HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json; "
              "charset=utf-8\r\nX-Line-Signature: ";
  request_ += Signature(plan.secret, json);
  request_ += "\r\nContent-Length: ";
  webhookevents::AppendDecimal(request_, json.size());
  request_ += "\r\n\r\n";
  request_ += json;
  busy_ = true;
  timedOut_ = false;
  sentMs_ = UnixMs();
  lastByte_ = Clock::now();
  if (socket_.is_open()) {
    Write();
    return;
  }
  socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), plan.port),
                        [this](const boost::system::error_code& error) {
                          if (error) {
                            Close();
                            busy_ = false;
                            worker_.Refused(*this, std::move(body_));
                            return;
                          }
                          socket_.set_option(tcp::no_delay(true));
                          Write();
                        });
}

void Connection::Write() {
  asio::async_write(socket_, asio::buffer(request_),
                    [this](const boost::system::error_code& error, std::size_t) {
                      if (error) {
                        Finish(0);
                        return;
                      }
                      lastByte_ = Clock::now();
                      answer_.clear();
                      headEnd_ = answerSize_ = 0;
                      deadline_.expires_after(worker_.plan().timeout);
                      deadline_.async_wait([this](const boost::system::error_code& e) {
                        if (e) return;
                        timedOut_ = true;
                        Close();
                      });
                      Read();
                    });
}

void Connection::Read() {
  socket_.async_read_some(asio::buffer(buffer_),
                          [this](const boost::system::error_code& error, std::size_t bytes) {
                            if (error) {
                              Finish(timedOut_ ? 1 : 0);
                              return;
                            }
                            OnRead(bytes);
                          });
}

void Connection::OnRead(std::size_t bytes) {
  answer_.append(buffer_, bytes);
  if (!AnswerComplete()) {
    Read();
    return;
  }
  if (closeAfter_) Close();
  Finish(status_);
}

// Lower-cases ASCII letters, for the header names.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool Connection::AnswerComplete() {
  if (headEnd_ == 0) {
    std::size_t end = answer_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    headEnd_ = end + 4;
    std::string head = Lower(std::string_view(answer_).substr(0, headEnd_));
    status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::size_t length = head.find("\r\ncontent-length:");
    answerSize_ = headEnd_ + (length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10));
    closeAfter_ = head.find("\r\nconnection: close") != std::string::npos;
  }
  return answer_.size() >= answerSize_;
}

void Connection::Finish(int status) {
  deadline_.cancel();
  if (status < 100) Close();
  busy_ = false;
  idleSince_ = Clock::now();
  worker_.Done(*this, std::move(body_), status, lastByte_, sentMs_);
}

// The latency at share `p` of the sorted `latencies`.
std::uint32_t Percentile(const std::vector<std::uint32_t>& latencies, double p) {
  if (latencies.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size()));
  return latencies[std::min(at, latencies.size() - 1)];
}

void PrintResult(Tally& total, const Plan& plan) {
  std::sort(total.latencies.begin(), total.latencies.end());
  std::string line = "RESULT";
  for (int i = 0; i < kMeasured; ++i)
    line += " " + std::string(kCountNames[i]) + "=" + std::to_string(total.counts[i]);
  char figures[200];
  std::snprintf(figures, sizeof figures, " rps=%.1f p50_us=%u p90_us=%u p99_us=%u p999_us=%u max_us=%u",
                static_cast<double>(total.counts[kMeasured]) / (plan.seconds - plan.warmup),
                Percentile(total.latencies, 0.5), Percentile(total.latencies, 0.9),
                Percentile(total.latencies, 0.99), Percentile(total.latencies, 0.999),
                total.latencies.empty() ? 0 : total.latencies.back());
  std::printf("%s%s\n", line.c_str(), figures);
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan = ReadPlan(argc, argv);
  Shared shared(plan);
  // Blocked before the load's threads start, so that only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < plan.threads; ++i) {
    int connections = plan.connections / plan.threads + (i < plan.connections % plan.threads);
    workers.push_back(std::make_unique<Worker>(shared, i, plan.rate > 0 ? 0 : connections,
                                               plan.rate / plan.threads));
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  benchtool::WaitForStopSignal(shared.start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(plan.seconds)),
                    stopSignals);
  // Every connection finishes the request it has in flight (each is bounded by the time-out).
  shared.stopping = true;
  for (auto& thread : threads) thread.join();
  Tally total;
  for (auto& worker : workers) total.Add(worker->Counts());
  workers.clear();
  PrintResult(total, plan);
  return 0;
}
