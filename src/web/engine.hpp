#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/context.hpp"
#include "web/thread_slots.hpp"

namespace web {

/// The HTTP engine: global middleware, a route table matched by method and exact decoded path,
/// run without a socket; web::Server feeds it.
///
/// Dispatching a request:
///  1. method and path match a route: the route's chain runs (global middleware, then the
///     route's handlers);
///  2. else, when a route of that method has the path with one trailing "/" less, the answer is a
///     redirect there (301 for GET, 307 otherwise) and no handler runs;
///  3. else the global middleware runs with the status preset to 404, and an answer left unwritten
///     becomes 404 "text/plain" "404 page not found". No 405 answer exists.
/// The route table is written during start-up only and read without locks afterwards.
class Engine {
 public:
  /// Appends a global middleware. It runs ahead of every route's handlers, including routes
  /// registered before, and around unmatched requests.
  void Use(Handler handler);
  /// Registers `handlers` for `method` and `path` (which starts with "/"). Throws
  /// std::invalid_argument for a path without a leading "/" or a route registered twice.
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  /// Handle("GET", path, handlers).
  void GET(std::string_view path, HandlersChain handlers);
  /// Handle("POST", path, handlers).
  void POST(std::string_view path, HandlersChain handlers);

  /// Routes `request` (its method and decoded path) and runs the matching chain into `response`.
  /// Needs no socket. `thread` is the I/O thread of the session that calls: the request, its
  /// status and its duration count in its metrics (IoThread::Metrics), under the route's slot,
  /// and the handlers find it as Context::Thread(). Without one (tests, benchmarks) nothing is
  /// counted. A deferred answer (Context::Defer, Response::later) counts once it is given.
  void Dispatch(Request& request, Response& response, IoThread* thread) const;

  /// Gives every I/O thread that serves this engine one `T`, made with the thread and destroyed
  /// with it: the way a layer above web keeps what other threads read per thread (its
  /// counters). Its handlers reach it through Context::Thread(), a reader on another thread
  /// through Server::VisitIoThreads, both as IoThread::Slot<T>(). At start-up only, before a
  /// server is made for the engine; registering a type again changes nothing.
  template <class T>
  void AddThreadSlot() {
    AddThreadSlot(SlotKind::Of<T>());
  }
  /// What AddThreadSlot registered, in order: each I/O thread that serves the engine is made
  /// with one of each.
  std::span<const SlotKind> ThreadSlots() const { return thread_slots_; }

  /// The label of each route slot of ThreadMetrics::routes, by slot: "not_found", "redirect",
  /// then each registered path once (whatever its methods), "other" for a last slot that paths
  /// beyond the slots share.
  const std::vector<std::string>& RouteSlots() const { return slots_; }

 private:
  struct Route {
    HandlersChain own;     // the route's handlers as registered
    HandlersChain full;    // the global middleware, then `own`
    std::size_t slot = 0;  // of its path, in ThreadMetrics::routes
  };
  // Heterogeneous lookup, so that a request's path is looked up without a copy.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  using PathTable = std::unordered_map<std::string, Route, PathHash, std::equal_to<>>;
  struct MethodTable {
    std::string method;
    PathTable paths;
  };

  const Route* Find(std::string_view method, std::string_view path) const;
  /// Dispatch without counting; returns the slot the request counts under.
  std::size_t Run(Request& request, Response& response, IoThread* thread) const;
  std::size_t SlotFor(std::string_view path);
  /// The registered path that `path` redirects to, or nullptr.
  const std::string* RedirectTarget(std::string_view method, std::string_view path) const;
  void AnswerRedirect(const Request& request, const std::string& to, Response& response) const;
  void AnswerNotFound(Request& request, Response& response, IoThread* thread) const;
  void AddThreadSlot(const SlotKind& kind);

  HandlersChain global_;
  std::vector<MethodTable> methods_;
  std::vector<std::string> slots_{"not_found", "redirect"};
  std::vector<SlotKind> thread_slots_;
};

}  // namespace web
