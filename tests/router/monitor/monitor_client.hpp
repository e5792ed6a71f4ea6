#pragma once

// What the monitoring tests share: a cardbot started with a `monitor` section, and plain
// requests to either of its ports.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace monitor_test {

/// The answer to one request on 127.0.0.1:`port`, or an empty answer (status 0) when none came
/// within `timeout`.
inline abuse::HttpAnswer Ask(int port, const std::string& method, const std::string& target,
                             const std::string& fields = "", const std::string& body = "",
                             abuse::RawClient::Timeout timeout = std::chrono::seconds(10)) {
  abuse::RawClient client(static_cast<unsigned short>(port));
  client.Send(method + " " + target + " HTTP/1.1\r\nHost: a\r\n" + fields +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.ReadAnswer(timeout).value_or(abuse::HttpAnswer{});
}

/// "monitor:" with the port (and the host when not empty), to append to a configuration.
inline std::string MonitorSection(int port, const std::string& host = "") {
  return "monitor:\n  port: " + std::to_string(port) + "\n" +
         (host.empty() ? "" : "  host: " + host + "\n");
}

/// A cardbot of its own directory and configuration; its ports once it serves.
struct Service {
  explicit Service(const std::string& config_yaml) {
    dir.Write("config.yml", config_yaml);
    process =
        std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                support::ProcessOptions{.workDir = dir.Path()});
    std::optional<std::string> line = process->WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", std::chrono::seconds(30));
    if (line) port = std::stoi(line->substr(line->rfind(':') + 1));
  }

  std::string Out() const { return process->Output(support::Stream::kStdout); }
  std::string Err() const { return process->Output(support::Stream::kStderr); }

  support::TempDir dir;
  std::unique_ptr<support::ChildProcess> process;
  int port = 0;  // the service port; 0 when it did not start
};

}  // namespace monitor_test
