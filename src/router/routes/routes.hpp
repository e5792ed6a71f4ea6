#pragma once

#include <memory>

#include "utils/executor.hpp"
#include "web/context.hpp"
#include "web/engine.hpp"

namespace lineobj {
class EventStore;
}

namespace routes {

/// A new engine with its default middleware: the access log first, then recovery.
std::unique_ptr<web::Engine> NewEngine();

/// Registers the service's routes on `engine`, in this order: GET "/" (the liveness handler),
/// then POST "/line" and "/line/" (the LINE webhook, whose per-event tasks go to `events`,
/// which must outlive the engine, and its events to `store` when the durable store is on).
void SetRoutes(web::Engine& engine, utils::Executor& events, lineobj::EventStore* store = nullptr);

/// The liveness handler: 200, "text/plain; charset=utf-8", "Hello".
void Hello(web::Context& context);

}  // namespace routes
