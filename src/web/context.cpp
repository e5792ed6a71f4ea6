#include "web/context.hpp"

#include <algorithm>

#include "web/headers.hpp"

namespace web {

Context::Context(Request& request, Response& response, const HandlersChain& chain)
    : request_(&request), response_(&response), chain_(&chain) {}

void Context::Next() {
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted; }

std::string_view Context::GetHeader(std::string_view name) const {
  for (const Header& header : request_->headers) {
    if (EqualsIgnoreCase(header.name, name)) return header.value;
  }
  return {};
}

std::string Context::ClientIP() const {
  std::string_view forwarded = GetHeader("X-Forwarded-For");
  std::string_view first = Trim(forwarded.substr(0, forwarded.find(',')));
  if (!first.empty()) return std::string(first);
  std::string_view real = Trim(GetHeader("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  return request_->remote_ip;
}

utils::Result<std::string> Context::ReadBody() {
  if (body_taken_) return std::string();
  body_taken_ = true;
  return std::move(request_->body);
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  store_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : store_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  std::string clean_name = StripLineBreaks(name);
  std::string clean_value = StripLineBreaks(value);
  for (auto& [k, v] : response_->headers) {
    if (EqualsIgnoreCase(k, clean_name)) {
      v = std::move(clean_value);
      return;
    }
  }
  response_->headers.emplace_back(std::move(clean_name), std::move(clean_value));
}

const std::string* Context::FindResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : response_->headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  const std::string* value = FindResponseHeader(name);
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

bool Context::HasResponseHeader(std::string_view name) const {
  return FindResponseHeader(name) != nullptr;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (response_->written) return;
  response_->status = status;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  if (StatusAllowsBody(status)) response_->body = std::move(body);
  response_->written = true;
}

void Context::AbortWithStatus(int status) {
  Abort();
  if (response_->written) return;
  response_->status = status;
  response_->written = true;
}

bool StatusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace web
