#pragma once

#include <any>
#include <array>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace web {

/// One request header as received; views into the connection's buffer.
struct Header {
  std::string_view name;
  std::string_view value;
};

/// A parsed request as the engine hands it to a chain. The views stay valid while the chain runs.
struct Request {
  std::string_view method;
  std::string_view target;     // the request-target as sent
  std::string path;            // percent-decoded path of the target
  std::string_view raw_query;  // what follows the first '?', without it; empty when none
  unsigned version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<Header> headers;
  std::string body;       // the whole body, already read and bounded by the server
  std::string remote_ip;  // host part of the peer's address; empty when unknown
};

/// An answer's headers, in the order they were set. clear() keeps the texts' storage, so that the
/// answers of one exchange after another set their headers without allocating.
class ResponseHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  ResponseHeaders() = default;
  ResponseHeaders(std::initializer_list<Entry> entries);

  /// Appends `name: value`, as given.
  Entry& emplace_back(std::string_view name, std::string_view value);
  /// Drops the last header.
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Entry& operator[](std::size_t i) { return entries_[i]; }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  Entry* begin() { return entries_.data(); }
  Entry* end() { return entries_.data() + size_; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }

 private:
  std::vector<Entry> entries_;  // the first size_ are the answer's; the rest keep their storage
  std::size_t size_ = 0;
};

class LaterState;

/// The answer a chain builds. `written` turns true once a body or status has been sent, or once
/// the answer is deferred (Context::Defer): `later` then holds the answer still to come, which
/// whoever dispatched the request waits for (the session does) before it frames the answer.
struct Response {
  int status = 200;
  ResponseHeaders headers;
  std::string body;
  bool written = false;
  std::shared_ptr<LaterState> later = nullptr;  // set by Context::Defer
};

/// Sets the header `name` of `response`, replacing one of the same name (regardless of case); CR
/// and LF are dropped from both.
void SetResponseHeader(Response& response, std::string_view name, std::string_view value);
/// The header `name` of `response` (regardless of case), or nullptr.
const std::string* FindResponseHeader(const Response& response, std::string_view name);
/// Puts the answer `status`, `content_type` (when not empty) and `body` (when the status carries
/// one) into `response`, as Context::Data does, whether or not it was answered before.
void AnswerData(Response& response, int status, std::string_view content_type, std::string body);
/// Puts `body` as JSON into `response`, as Context::JSON does, whether or not it was answered
/// before. Throws, having changed nothing, when the value cannot be written as JSON.
void AnswerJson(Response& response, int status, const boost::json::value& body);
/// The client's address as Context::ClientIP tells it.
std::string ClientIP(const Request& request);

class Context;
class IoThread;
class Later;
struct LaterFallback;
/// A handler in the framework's form.
using Handler = std::function<void(Context&)>;
/// The handlers of one route (or the global middleware), in the order they run.
using HandlersChain = std::vector<Handler>;

/// The per-request context: the request, its handler chain, a key-value store and the answer.
///
/// The chain is a list and an index. `Next()` advances the index and runs the handlers that
/// follow, one after the other, until the end of the chain or an `Abort()`; a handler that
/// returns without calling `Next()` lets the chain go on with the one after it. So a handler
/// that calls `Next()` wraps everything behind it (an onion): access log, then recovery, then
/// the route's handlers. `Abort()` moves the index past the end, so nothing else starts; code
/// that is already running goes on.
class Context {
 public:
  /// A context for one request and its answer, before the first handler of `chain`, served by
  /// `thread` (none off an I/O thread); all of them must outlive it.
  Context(Request& request, Response& response, const HandlersChain& chain,
          IoThread* thread = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Runs the handlers after the current one, up to the end of the chain or an Abort().
  void Next();
  /// Lets no further handler start.
  void Abort();
  /// Whether Abort() was called.
  bool IsAborted() const;

  // The request: its head as parsed, the path decoded, the query raw.
  const Request& Req() const { return *request_; }
  std::string_view Method() const { return request_->method; }
  const std::string& Path() const { return request_->path; }
  std::string_view RawQuery() const { return request_->raw_query; }
  /// The first value of the header `name`, matched regardless of case; empty when absent.
  std::string_view GetHeader(std::string_view name) const;
  /// The client's address: the first entry of X-Forwarded-For, else X-Real-Ip, else the peer's
  /// host; blanks trimmed; empty when none is known.
  std::string ClientIP() const;
  /// Reads the body to its end. The first call takes it; later calls read an empty body.
  utils::Result<std::string> ReadBody();
  /// Reads the body to its end as ReadBody does, but leaves the bytes where the server read them
  /// instead of taking them: the text stays valid, unchanged, while the chain runs, and the
  /// request keeps its storage for the connection's next one. Later reads give an empty body.
  utils::Result<const std::string*> ReadBodyInPlace();

  // The request's key-value store, empty for every request.
  void Set(std::string key, std::any value);
  /// The value stored under `key`, or nullptr.
  const std::any* Get(std::string_view key) const;

  // The answer.
  /// The status the answer has now (200 until a handler sets another).
  int Status() const { return response_->status; }
  /// Sets the status without answering; a later Data or JSON sets its own.
  void SetStatus(int status) { response_->status = status; }
  /// Sets a response header, replacing one of the same name; CR and LF are dropped from both.
  void SetHeader(std::string_view name, std::string_view value);
  /// The response header `name` (regardless of case); empty when not set.
  std::string_view ResponseHeader(std::string_view name) const;
  /// Whether the response header `name` (regardless of case) is set, even to an empty value.
  bool HasResponseHeader(std::string_view name) const;
  /// Whether the request has been answered (Data, JSON or AbortWithStatus).
  bool Written() const { return response_->written; }
  /// Answers with `status`, `content_type` and `body`. A request is answered once: later calls
  /// change nothing.
  void Data(int status, std::string_view content_type, std::string body);
  /// Answers with `body` as JSON; sets "application/json; charset=utf-8" unless a Content-Type
  /// was set already, even to an empty value. Throws when the value cannot be written as JSON (a
  /// NaN, an infinity).
  void JSON(int status, const boost::json::value& body);
  /// Aborts the chain and answers `status` with an empty body.
  void AbortWithStatus(int status);

  /// Marks the answer as coming later, once the chain has returned: the chain goes on as usual,
  /// the request counts as answered (Data and JSON change nothing), and the returned handle
  /// gives the answer (Later::Answer) on the request's I/O thread, or, once `limit` has passed
  /// without one, `fallback` is the answer. The session waits for it without holding its
  /// thread and writes it as it writes any answer. A second call returns the same handle; one
  /// after the request was answered returns a handle whose answer is given already.
  ///
  /// Off an I/O thread (a context made without one), nothing watches the limit: the answer is
  /// put into the Response when Later::Answer is called, and the caller keeps the Request and
  /// the Response alive until then; Later::Post runs its function at once, on the caller.
  Later Defer(std::chrono::milliseconds limit, LaterFallback fallback);
  /// Runs `report(answer)` once the answer is known: at once when it is (the chain answered, or
  /// a deferred answer was given already), else when the deferred answer or its fallback is
  /// given, on the request's thread. Not at all when the connection ends before that. `report`
  /// outlives this context: it may hold the request (Req()), not the context.
  template <class Report>
  void AfterAnswer(Report&& report) {
    if (!response_->later) return std::forward<Report>(report)(std::as_const(*response_));
    AfterDeferredAnswer(std::forward<Report>(report));
  }

  /// The answer as it stands.
  const Response& Res() const { return *response_; }

  /// The I/O thread whose session serves the request (the one Engine::Dispatch was given), or
  /// nullptr off one: where a handler finds what its layer keeps per thread (IoThread::Slot).
  IoThread* Thread() const { return thread_; }

 private:
  using Entry = std::pair<std::string, std::any>;
  void AfterDeferredAnswer(std::function<void(const Response&)> report);
  // The entry of `key` in `self`'s store, or nullptr; for const and mutable contexts alike.
  template <class Self>
  static auto* FindEntry(Self& self, std::string_view key);

  static constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

  Request* request_;
  Response* response_;
  const HandlersChain* chain_;
  IoThread* thread_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool body_taken_ = false;
  // The store: its first entries in place, so that a request that stores little (the webhook
  // stores one) allocates nothing for it; the rest after them.
  static constexpr std::size_t kEntriesInPlace = 4;
  std::array<Entry, kEntriesInPlace> entries_in_place_;
  std::size_t entries_used_ = 0;
  std::vector<Entry> more_entries_;
};

/// Whether an answer of `status` carries a body (not 1xx, 204 or 304).
bool StatusAllowsBody(int status);

}  // namespace web
