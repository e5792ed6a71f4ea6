/*
 * Runs a request's handler chain and gathers its answer. Next moves one shared index through the
 * chain, and handlers read the request, pass values through the key-value store and fill the
 * response. The response's `written` flag settles who answers: Data and AbortWithStatus leave an
 * answered response alone, and Defer sets the flag early to reserve the answer for its handle. The
 * free functions work on a bare Response without checking that flag, so they can also fill one
 * already marked as written.
 */
#include "web/context.hpp"

#include <algorithm>

#include "web/headers.hpp"
#include "web/later.hpp"

namespace web {

Context::Context(Request& request, Response& response, const HandlersChain& chain, IoThread* thread)
    : request_(&request), response_(&response), chain_(&chain), thread_(thread) {}

// The index starts at the largest size_t, so the first increment wraps it to 0. Nested calls share
// it: in a chain of three, when handler 0 calls Next, handlers 1 and 2 run and leave the index at
// 3; back in the outer loop it becomes 4, so nothing runs twice.
void Context::Next() {
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

// kAborted is half of size_t's range, so the increments of the Next loops still unwinding neither
// wrap it to 0 nor bring it below the bound.
void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted; }

namespace {

std::string_view HeaderOf(const Request& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (EqualsIgnoreCase(header.name, name)) return header.value;
  }
  return {};
}

}  // namespace

std::string_view Context::GetHeader(std::string_view name) const {
  return HeaderOf(*request_, name);
}

std::string ClientIP(const Request& request) {
  std::string_view forwarded = HeaderOf(request, "X-Forwarded-For");
  std::string_view first = Trim(forwarded.substr(0, forwarded.find(',')));
  if (!first.empty()) return std::string(first);
  std::string_view real = Trim(HeaderOf(request, "X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  return request.remote_ip;
}

std::string Context::ClientIP() const { return web::ClientIP(*request_); }

utils::Result<std::string> Context::ReadBody() {
  if (body_taken_) return std::string();
  body_taken_ = true;
  return std::move(request_->body);
}

utils::Result<const std::string*> Context::ReadBodyInPlace() {
  static const std::string kEmpty;
  // Both readers share body_taken_, so whichever comes first gets the body.
  if (body_taken_) return &kEmpty;
  body_taken_ = true;
  return &request_->body;
}

template <class Self>
auto* Context::FindEntry(Self& self, std::string_view key) {
  for (std::size_t i = 0; i < self.entries_used_; ++i) {
    if (self.entries_in_place_[i].first == key) return &self.entries_in_place_[i];
  }
  for (auto& entry : self.more_entries_) {
    if (entry.first == key) return &entry;
  }
  // The cast gives this return the same deduced type as the others, const or not, which `auto*`
  // requires.
  return static_cast<decltype(&self.more_entries_.front())>(nullptr);
}

void Context::Set(std::string key, std::any value) {
  if (Entry* entry = FindEntry(*this, key)) {
    entry->second = std::move(value);
  } else if (entries_used_ < kEntriesInPlace) {
    entries_in_place_[entries_used_++] = Entry(std::move(key), std::move(value));
  } else {
    // Growing this vector moves its entries, so a pointer Get gave to one of them may dangle after
    // a Set of a new key.
    more_entries_.emplace_back(std::move(key), std::move(value));
  }
}

const std::any* Context::Get(std::string_view key) const {
  const Entry* entry = FindEntry(*this, key);
  return entry == nullptr ? nullptr : &entry->second;
}

ResponseHeaders::ResponseHeaders(std::initializer_list<Entry> entries)
    : entries_(entries), size_(entries.size()) {}

ResponseHeaders::Entry& ResponseHeaders::emplace_back(std::string_view name,
                                                      std::string_view value) {
  // Grows only when no cleared or popped entry is left to reuse; assign then writes into that
  // entry's old strings.
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& entry = entries_[size_++];
  entry.first.assign(name);
  entry.second.assign(value);
  return entry;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  SetResponseHeader(*response_, name, value);
}

void SetResponseHeader(Response& response, std::string_view name, std::string_view value) {
  // Into the next entry's kept storage first, so that the name compares as it is stored.
  ResponseHeaders& headers = response.headers;
  ResponseHeaders::Entry& added = headers.emplace_back(name, value);
  for (std::string* text : {&added.first, &added.second}) {
    std::erase_if(*text, [](char c) { return c == '\r' || c == '\n'; });
  }
  // Stops before the last entry, which is the one just added and would match itself.
  for (ResponseHeaders::Entry* earlier = headers.begin(); earlier + 1 != headers.end(); ++earlier) {
    if (EqualsIgnoreCase(earlier->first, added.first)) {
      // Swapping keeps the earlier header's place and spelling of the name, and leaves the old
      // value's storage in the popped entry for reuse.
      earlier->second.swap(added.second);
      headers.pop_back();
      return;
    }
  }
}

const std::string* FindResponseHeader(const Response& response, std::string_view name) {
  for (const auto& [k, v] : response.headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  const std::string* value = FindResponseHeader(*response_, name);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

bool Context::HasResponseHeader(std::string_view name) const {
  return FindResponseHeader(*response_, name) != nullptr;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (response_->written) return;
  AnswerData(*response_, status, content_type, std::move(body));
}

void AnswerData(Response& response, int status, std::string_view content_type, std::string body) {
  response.status = status;
  if (!content_type.empty()) SetResponseHeader(response, "Content-Type", content_type);
  if (StatusAllowsBody(status)) response.body = std::move(body);
  response.written = true;
}

Later Context::Defer(std::chrono::milliseconds limit, LaterFallback fallback) {
  // The first call's limit and fallback stand; those of a repeated call are dropped.
  if (response_->later) return Later(response_->later);
  auto later = std::make_shared<LaterState>(*response_, thread_, limit, std::move(fallback));
  // Answered already: the handle's answer is given, and the response is left as it is.
  if (response_->written) {
    later->Detach();
    return Later(std::move(later));
  }
  response_->later = later;
  response_->written = true;
  return Later(std::move(later));
}

void Context::AfterDeferredAnswer(std::function<void(const Response&)> report) {
  // Needs `later` to be set, which AfterAnswer checks before calling.
  response_->later->AfterAnswer(std::move(report));
}

void Context::AbortWithStatus(int status) {
  // Comes before the check, so the chain stops even when the request was already answered.
  Abort();
  if (response_->written) return;
  response_->status = status;
  response_->written = true;
}

bool StatusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace web
