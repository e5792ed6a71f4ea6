#include <memory>
#include <string>

#include "modules/lineobj/lineobj.hpp"
#include "utils/log.hpp"

namespace lineobj {

void MessageEvent(std::shared_ptr<const EventObject> event) {
  if (event == nullptr || event->Type == "message") return;
  // One text, never split, so that diagnostics of concurrent tasks never interleave.
  utils::WriteStdout("line webhook type not match (" + std::string(event->Type) + ")");
}

}  // namespace lineobj

#include "modules/lineobj/event_store.hpp"

namespace lineobj {

void HandleEvent(std::shared_ptr<const EventObject> event, unsigned /*run*/) {
  MessageEvent(std::move(event));
}

}  // namespace lineobj
