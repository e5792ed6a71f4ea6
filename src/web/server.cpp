#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "utils/cores.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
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
  thread.Context().run();
}

// The signals that end the service, waited for on one thread.
sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// How long a termination waits for the I/O threads to write what they gathered.
constexpr auto kTerminationFlush = std::chrono::milliseconds(100);

// The process's one waiter for termination signals and the server it flushes then: signals are
// the process's, so this is too.
struct TerminationWatch {
  std::mutex lock;
  Server* server = nullptr;  // guarded by `lock`

  static TerminationWatch& Get() {
    static TerminationWatch* watch = Start();
    return *watch;
  }

 private:
  static TerminationWatch* Start() {
    auto* watch = new TerminationWatch();  // lives as long as the process: its thread uses it
    std::thread([watch] { watch->Wait(); }).detach();
    return watch;
  }

  [[noreturn]] void Wait() {
    const sigset_t signals = TerminationSignals();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    {
      std::lock_guard<std::mutex> held(lock);
      if (server != nullptr) server->FlushAndHold(kTerminationFlush);
    }
    // End by the signal itself: its default action, raised on this thread where it is blocked
    // and so pending, then let through.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    for (;;) pause();
  }
};

}  // namespace

FlushOnTermination::FlushOnTermination(Server& server) {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  TerminationWatch& watch = TerminationWatch::Get();
  std::lock_guard<std::mutex> held(watch.lock);
  watch.server = &server;
}

FlushOnTermination::~FlushOnTermination() {
  TerminationWatch& watch = TerminationWatch::Get();
  std::lock_guard<std::mutex> held(watch.lock);
  watch.server = nullptr;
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
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Error{prefix + "listen: " + ec.message()};
  address_ = parsed->host.empty() ? ":" : std::string(address.substr(0, address.rfind(':') + 1));
  return std::nullopt;
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

std::string Server::Address() const { return address_ + std::to_string(Port()); }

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
  for (std::size_t next = 0;; next = (next + 1) % workers_.size()) {
    Worker& worker = *workers_[next];
    auto [ec, socket] = co_await acceptor_.async_accept(worker.thread.Context(),
                                                        asio::as_tuple(asio::use_awaitable));
    if (stopped_) co_return;
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      StartSession(worker, std::move(socket));
      continue;
    }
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

void Server::StartSession(Worker& worker, Socket socket) {
  // The session starts on its own I/O thread, the only one that touches the socket from then
  // on: begun on the accepting thread, its first wait would race with its watchdog there.
  asio::post(worker.thread.Context(), [&worker, socket = std::move(socket)]() mutable {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = RemoteHost(socket);
    if (const TlsContext* tls = worker.env.settings.tls.get()) {
      TlsStream stream(std::move(socket), worker.tls.Get(*tls));
      Session<TlsStream>::Start(std::move(stream), worker.env, std::move(remote));
    } else {
      Session<Socket>::Start(std::move(socket), worker.env, std::move(remote));
    }
  });
}

utils::Error ListenAndServe(const Engine& engine, std::string_view address,
                            const ServerSettings& settings) {
  auto server = Server::Listen(engine, address, settings);
  if (!server) return server.error();
  FlushOnTermination flush_on_termination(**server);
  utils::LogLine("Listening and serving HTTP on " + (*server)->Address());
  return (*server)->Serve();
}

}  // namespace web
