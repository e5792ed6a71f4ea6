#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "utils/cores.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "web/inherited_sockets.hpp"
#include "web/io_thread.hpp"

namespace web {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct ListenAddress {
  std::string host;  // empty: every local address
  unsigned short port = 0;
};

std::optional<ListenAddress> ParseListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::optional<unsigned short> number = utils::ParseNumber<unsigned short>(port);
  if (!number) return std::nullopt;
  return ListenAddress{std::string(host), *number};
}

// Accept failures that pass: the peer gave up, or descriptors or memory ran short for a while.
bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

// An accepted descriptor on its way to its I/O thread: closed if it never gets there (the
// thread's loop ends first).
struct OwnedDescriptor {
  explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The peer's host, with an IPv4 address mapped into IPv6 written as plain IPv4.
std::string RemoteHost(const Server::Socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Runs `thread`'s loop on the calling thread; what the thread gathered for standard output is
// written before it returns, also when the server stops or fails.
void RunIoThread(IoThread& thread) {
  IoThread::Bind bound(thread);
  thread.StartHeartbeat();
  thread.Context().run();
}

// "1 request", "2 requests".
std::string Counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string Seconds(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

}  // namespace

// What one drain shares between the I/O threads.
struct Server::DrainState {
  DrainPlan plan;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set when the listener closes, before any thread drains.
  std::chrono::steady_clock::time_point grace_ends;
  std::atomic<std::size_t> drained_threads = 0;
  std::atomic<bool> ended = false;
};

std::chrono::milliseconds Server::Drain(DrainPlan plan) {
  const std::chrono::milliseconds bound = plan.delay + plan.grace + kDrainBound;
  if (draining_.exchange(true)) return bound;
  drain_ = std::make_unique<DrainState>();
  drain_->plan = plan;
  for (auto& worker : workers_) worker->thread.CloseAnswers();
  asio::co_spawn(workers_.front()->thread.Context(), RunDrain(), asio::detached);
  return bound;
}

asio::awaitable<void> Server::RunDrain() {
  DrainState& drain = *drain_;
  asio::steady_timer timer(workers_.front()->thread.Context());
  // Serve on while load balancers notice, each client sent to a new connection.
  if (drain.plan.delay.count() > 0) {
    utils::LogLine("draining: serving " + Seconds(drain.plan.delay) +
                   " more, every answer closing its connection");
    timer.expires_after(drain.plan.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Accept no more; each thread ends its waiting connections and waits for the rest.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  utils::LogLine(drain.plan.grace.count() > 0
                     ? "draining: no longer accepting; waiting up to " + Seconds(drain.plan.grace) +
                           " for requests being read"
                     : std::string("draining: no longer accepting; requests being read are cut"));
  drain.grace_ends = std::chrono::steady_clock::now() + drain.plan.grace;
  const bool cut_reading = drain.plan.grace.count() == 0;
  for (auto& worker : workers_) {
    asio::co_spawn(worker->thread.Context(), DrainThread(*worker, cut_reading), asio::detached);
  }
  if (drain.plan.grace.count() > 0) {
    timer.expires_at(drain.grace_ends);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (drain.ended) co_return;
    utils::LogLine("draining: grace over; requests still being read are cut");
    for (auto& worker : workers_) {
      asio::post(worker->thread.Context(), [&connections = worker->thread.Connections()] {
        connections.CutReading();
      });
    }
  }
  timer.expires_at(drain.grace_ends + kDrainBound);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  EndDrain(true);
}

asio::awaitable<void> Server::DrainThread(Worker& worker, bool cut_reading) {
  // Nothing polls: the thread's connections tell when the last has ended, its deferred answers
  // when the last is let go of, and its task queue when the last task has run.
  worker.thread.Connections().Drain(cut_reading);
  co_await worker.thread.Connections().AwaitAllEnded(asio::use_awaitable);
  // Answers given after their chain returned: what their givers post may still submit tasks.
  co_await worker.thread.Laters().AwaitAllReleased(asio::use_awaitable);
  co_await worker.thread.Tasks().AwaitEmpty(asio::use_awaitable);
  worker.thread.State().output.Flush();
  if (++drain_->drained_threads == workers_.size()) EndDrain(false);
}

void Server::EndDrain(bool bound_reached) {
  DrainState& drain = *drain_;
  if (drain.ended.exchange(true)) return;
  std::uint64_t requests = 0;
  std::uint64_t tasks = 0;
  for (const auto& worker : workers_) {
    requests += worker->thread.Connections().Cut();
    if (bound_reached) {
      requests += worker->thread.Connections().Open();
      tasks += worker->thread.Tasks().Waiting();
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - drain.started);
  std::string line = "drained in " + std::to_string(took.count()) + " ms";
  if (requests != 0 || tasks != 0) {
    line += "; cut " + Counted(requests, "request") + " and " + Counted(tasks, "task");
  }
  utils::LogLine(line);
  Stop();
}

void Server::FlushAndHold(std::chrono::milliseconds limit) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t flushed = 0;
  };
  auto gate = std::make_shared<Gate>();
  for (auto& worker : workers_) {
    asio::post(worker->thread.Context(), [gate, thread = &worker->thread] {
      thread->State().output.Flush();
      std::unique_lock<std::mutex> held(gate->lock);
      ++gate->flushed;
      gate->changed.notify_all();
      // Serve nothing more: an answer sent now would have its line gathered after the flush.
      gate->changed.wait(held, [] { return false; });
    });
  }
  std::unique_lock<std::mutex> held(gate->lock);
  gate->changed.wait_for(held, limit, [&] { return gate->flushed == workers_.size(); });
}

std::vector<std::unique_ptr<Server::Worker>> Server::MakeWorkers(const Engine& engine,
                                                                 const ServerSettings& settings) {
  unsigned threads = settings.threads != 0 ? settings.threads : utils::UsableCores();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    workers.push_back(std::make_unique<Worker>(engine, settings));
  }
  return workers;
}

Server::Server(const Engine& engine, const ServerSettings& settings)
    : settings_(settings),
      workers_(MakeWorkers(engine, settings_)),
      acceptor_(workers_.front()->thread.Context()) {}

Server::~Server() = default;

utils::Result<std::unique_ptr<Server>> Server::Listen(const Engine& engine,
                                                      std::string_view address,
                                                      const ServerSettings& settings) {
  std::unique_ptr<Server> server(new Server(engine, settings));
  if (utils::Status failed = server->Open(address)) return *failed;
  return server;
}

utils::Result<std::unique_ptr<Server>> Server::Adopt(const Engine& engine, int descriptor,
                                                     const ServerSettings& settings) {
  std::unique_ptr<Server> server(new Server(engine, settings));
  const std::string prefix = "listen fd " + std::to_string(descriptor) + ": ";
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return utils::Error{prefix + std::strerror(errno)};
  }
  boost::system::error_code ec;
  server->acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) return utils::Error{prefix + ec.message()};
  server->address_ = ":";
  return server;
}

utils::Status Server::Open(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::optional<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed) return utils::Error{prefix + "address is not of the form host:port"};
  boost::system::error_code ec;
  asio::ip::address host;
  if (!parsed->host.empty()) {
    host = asio::ip::make_address(parsed->host, ec);
    if (ec) return utils::Error{prefix + "lookup " + parsed->host + ": " + ec.message()};
  }
  tcp::endpoint endpoint(host, parsed->port);
  if (parsed->host.empty()) {
    // All addresses: one dual-stack IPv6 socket, else IPv4 alone.
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    acceptor_.open(tcp::v6(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor_.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
    }
  }
  if (!acceptor_.is_open()) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return utils::Error{prefix + "socket: " + ec.message()};
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return utils::Error{prefix + "bind: " + ec.message()};
  acceptor_.listen(settings_.backlog != 0 ? settings_.backlog
                                          : asio::socket_base::max_listen_connections,
                   ec);
  if (ec) return utils::Error{prefix + "listen: " + ec.message()};
  address_ = parsed->host.empty() ? ":" : std::string(address.substr(0, address.rfind(':') + 1));
  return std::nullopt;
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

std::string Server::Address() const { return address_ + std::to_string(Port()); }

std::string Server::Host() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).address().to_string();
}

utils::Error Server::Serve() {
  asio::co_spawn(workers_.front()->thread.Context(), AcceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& worker : workers_) guards.push_back(asio::make_work_guard(worker->thread.Context()));
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([worker = workers_[i].get()] { RunIoThread(worker->thread); });
  }
  RunIoThread(workers_.front()->thread);
  for (std::thread& thread : threads) thread.join();
  if (failure_) return *failure_;
  return utils::Error{"http: Server closed"};
}

void Server::Stop() {
  stopped_ = true;
  for (auto& worker : workers_) worker->thread.Context().stop();
}

void Server::Fail(std::string text) {
  if (!failure_) failure_ = utils::Error{std::move(text)};
  Stop();
}

asio::awaitable<void> Server::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(workers_.front()->thread.Context());
  // Accepted by hand, without a waiting accept: another process may take a connection that was
  // ready (replicas share the socket in a restart), and the accept must then not block.
  boost::system::error_code ec;
  acceptor_.native_non_blocking(true, ec);
  const tcp protocol = acceptor_.local_endpoint(ec).protocol();
  for (std::size_t next = 0;;) {
    std::tie(ec) = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (stopped_) co_return;
    if (!ec) ec = AcceptReady(protocol, next);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    if (!acceptor_.is_open()) co_return;  // a drain closed it
    if (!IsTransientAcceptError(ec)) {
      Fail("accept tcp " + Address() + ": " + ec.message());
      co_return;
    }
    // Wait a little longer each time, up to a second, so that the loop does not spin while the
    // system is short of descriptors.
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                       std::chrono::milliseconds(1000));
    pause.expires_after(backoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

boost::system::error_code Server::AcceptReady(tcp protocol, std::size_t& next) {
  for (;;) {
    const int accepted =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      // A client that gave up while waiting in the queue, or a signal: on to the next one.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return {errno, boost::system::system_category()};
    }
    const bool at_limit = AtConnectionLimit();
    if (at_limit && !settings_.evict_idle_at_limit) {
      // Beyond the bound: closed at once, so that a flood of connections neither waits in
      // memory nor holds descriptors that the others need.
      ::close(accepted);
      continue;
    }
    ++accepted_;
    Worker& worker = *workers_[next];
    next = (next + 1) % workers_.size();
    StartSession(worker, protocol, accepted, at_limit);
  }
}

bool Server::AtConnectionLimit() const {
  if (settings_.connection_limit == 0) return false;
  std::uint64_t closed = 0;
  for (const auto& worker : workers_) closed += worker->thread.Metrics().connections_closed.Get();
  return accepted_ - closed >= settings_.connection_limit;
}

void Server::StartSession(Worker& worker, tcp protocol, int accepted, bool make_room) {
  // The socket is made on its own I/O thread, the only one that touches it from then on: the
  // reactor's state for it then comes from that thread's memory, where made on the accepting
  // thread it would share cache lines with that thread's own, which both would write on every
  // request. Begun there, the session would also set its deadline among another thread's.
  asio::post(
      worker.thread.Context(),
      [&worker, protocol, make_room, owned = OwnedDescriptor(accepted)]() mutable {
        Socket socket(worker.thread.Context());
        boost::system::error_code ec;
        if (!make_room || worker.thread.Connections().EndLongestWaiting()) {
          socket.assign(protocol, owned.fd, ec);
        } else {
          ec = asio::error::no_descriptors;  // no room made: closed as beyond the bound
        }
        if (ec) {
          worker.thread.Metrics().connections_accepted.Add();  // and closed: the limit counts it
          worker.thread.Metrics().connections_closed.Add();
          return;  // `owned` closes the descriptor
        }
        owned.fd = -1;  // the socket's now
        socket.set_option(tcp::no_delay(true), ec);
        std::string remote = RemoteHost(socket);
        if (const TlsContext* tls = worker.env.settings.tls.get()) {
          TlsStream stream(std::move(socket), worker.tls.Get(*tls), worker.thread);
          Session<TlsStream>::Start(std::move(stream), worker.env, std::move(remote));
        } else {
          Session<Socket>::Start(std::move(socket), worker.env, std::move(remote));
        }
      });
}

utils::Result<std::unique_ptr<Server>> ListenOrAdopt(const Engine& engine,
                                                     std::optional<int> inherited,
                                                     std::string_view address,
                                                     std::string_view port_key,
                                                     std::int64_t configured_port,
                                                     const ServerSettings& settings) {
  if (!inherited) return Server::Listen(engine, address, settings);
  auto server = Server::Adopt(engine, *inherited, settings);
  if (!server) return server;
  if (auto warning = UnboundPortWarning(port_key, configured_port, (*server)->Port())) {
    utils::LogLine(*warning);
  }
  return server;
}

}  // namespace web
