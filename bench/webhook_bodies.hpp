#pragma once

// Webhook bodies in the LINE platform's format, as bench/run sends them: text-message events,
// numbered so that the events of one body differ.

#include <string>

namespace benchbodies {

/// One text-message event; `n` makes its identifiers and text its own.
inline std::string Event(int n) {
  const std::string id = std::to_string(0x5f3a9c2e41b7LL * (n + 7));
  const std::string hex = std::string(32 - id.size(), '0') + id;
  return R"({"type":"message","message":{"type":"text","id":")" +
         std::to_string(468789577898262530LL + n) +
         R"(","quoteToken":"q3Plxr4AgKd4FG9B8C2Nk0zL6tRv1mWs7YhJ5eXo3uIiaDbQcVwPpnTyEgHf0kOr-)" +
         hex + R"(","text":"Show me the prices of set )" + std::to_string(n) +
         R"(, rarest first, and the newest printings"},"webhookEventId":"01H810YECXQQZ37VAXPF6H9E)" +
         std::to_string(10 + n) + R"(","deliveryContext":{"isRedelivery":false},"timestamp":)" +
         std::to_string(1692251666727LL + n) + R"(,"source":{"type":"user","userId":"U)" + hex +
         R"("},"replyToken":")" + hex.substr(8) + hex.substr(0, 8) + R"(","mode":"active"})";
}

/// A body with `events` events (1: about 570 bytes; 10: about 5 KB).
inline std::string Body(int events) {
  std::string body = R"({"destination":"U4af4980629e1c4fa25c7fef2b8d3a6e1","events":[)";
  for (int n = 1; n <= events; ++n) body += (n > 1 ? "," : "") + Event(n);
  return body + "]}";
}

}  // namespace benchbodies
