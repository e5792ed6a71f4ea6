#include "web/engine.hpp"

#include <stdexcept>
#include <utility>

#include "web/headers.hpp"
#include "web/io_thread.hpp"
#include "web/later.hpp"
#include "web/thread_counters.hpp"

namespace web {

void Engine::Use(Handler handler) {
  global_.push_back(std::move(handler));
  for (MethodTable& table : methods_) {
    for (auto& [path, route] : table.paths) {
      route.full = global_;
      route.full.insert(route.full.end(), route.own.begin(), route.own.end());
    }
  }
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("route path must begin with '/': " + std::string(path));
  }
  MethodTable* table = nullptr;
  for (MethodTable& candidate : methods_) {
    if (candidate.method == method) table = &candidate;
  }
  if (table == nullptr) table = &methods_.emplace_back(MethodTable{std::string(method), {}});
  Route route{std::move(handlers), global_, SlotFor(path)};
  route.full.insert(route.full.end(), route.own.begin(), route.own.end());
  if (!table->paths.emplace(std::string(path), std::move(route)).second) {
    throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                std::string(path));
  }
}

std::size_t Engine::SlotFor(std::string_view path) {
  for (std::size_t slot = ThreadMetrics::kRedirectSlot + 1; slot < slots_.size(); ++slot) {
    if (slots_[slot] == path) return slot;
  }
  if (slots_.size() < ThreadMetrics::kRouteSlots) {
    slots_.emplace_back(path);
  } else {
    slots_.back() = "other";
  }
  return slots_.size() - 1;
}

void Engine::AddThreadSlot(const SlotKind& kind) {
  for (const SlotKind& known : thread_slots_) {
    if (known.key == kind.key) return;
  }
  thread_slots_.push_back(kind);
}

void Engine::GET(std::string_view path, HandlersChain handlers) {
  Handle("GET", path, std::move(handlers));
}

void Engine::POST(std::string_view path, HandlersChain handlers) {
  Handle("POST", path, std::move(handlers));
}

const Engine::Route* Engine::Find(std::string_view method, std::string_view path) const {
  for (const MethodTable& table : methods_) {
    if (table.method != method) continue;
    auto it = table.paths.find(path);
    return it == table.paths.end() ? nullptr : &it->second;
  }
  return nullptr;
}

const std::string* Engine::RedirectTarget(std::string_view method, std::string_view path) const {
  if (path.size() < 2 || path.back() != '/') return nullptr;
  path.remove_suffix(1);
  for (const MethodTable& table : methods_) {
    if (table.method != method) continue;
    auto it = table.paths.find(path);
    return it == table.paths.end() ? nullptr : &it->first;
  }
  return nullptr;
}

void Engine::Dispatch(Request& request, Response& response, IoThread* thread) const {
  if (thread == nullptr) {
    Run(request, response, nullptr);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::size_t slot = Run(request, response, thread);
  RouteMetrics& route = thread->Metrics().routes[slot];
  // A deferred answer counts with its own status, once given.
  if (response.later) [[unlikely]] {
    return response.later->AfterAnswer([&route, start](const Response& answer) {
      route.Record(answer.status, std::chrono::steady_clock::now() - start);
    });
  }
  route.Record(response.status, std::chrono::steady_clock::now() - start);
}

std::size_t Engine::Run(Request& request, Response& response, IoThread* thread) const {
  if (const Route* route = Find(request.method, request.path)) {
    Context context(request, response, route->full, thread);
    context.Next();
    return route->slot;
  }
  if (const std::string* to = RedirectTarget(request.method, request.path)) {
    AnswerRedirect(request, *to, response);
    return ThreadMetrics::kRedirectSlot;
  }
  AnswerNotFound(request, response, thread);
  return ThreadMetrics::kNotFoundSlot;
}

void Engine::AnswerRedirect(const Request& request, const std::string& to,
                            Response& response) const {
  // The location is the registered path itself, never built from the request's Host.
  std::string location = to;
  if (!request.raw_query.empty()) {
    location += '?';
    location += request.raw_query;
  }
  response.status = request.method == "GET" ? 301 : 307;
  response.headers.emplace_back("Location", StripLineBreaks(location));
  response.written = true;
}

void Engine::AnswerNotFound(Request& request, Response& response, IoThread* thread) const {
  response.status = 404;
  Context context(request, response, global_, thread);
  context.Next();
  if (!response.written && response.status == 404) {
    context.Data(404, "text/plain", "404 page not found");
  }
}

}  // namespace web
