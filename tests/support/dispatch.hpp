#pragma once

// Running an engine on a request without sockets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/engine.hpp"
#include "web/target.hpp"

namespace webtest {

/// A request as a test writes it; `Dispatch` keeps the storage its views point into.
struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string remote_ip = "192.0.2.1";
};

/// Dispatches `given` on `engine`, as a session of `thread` does (none: off an I/O thread),
/// and returns the answer.
inline web::Response Dispatch(const web::Engine& engine, const TestRequest& given,
                              web::IoThread* thread = nullptr) {
  web::Request request;
  request.method = given.method;
  web::SetTarget(request, given.target);
  for (const auto& [name, value] : given.headers) request.headers.push_back({name, value});
  request.body = given.body;
  request.remote_ip = given.remote_ip;
  web::Response response;
  engine.Dispatch(request, response, thread);
  return response;
}

/// The value of the answer's header `name`, or "(none)".
inline std::string HeaderOf(const web::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "(none)";
}

}  // namespace webtest
