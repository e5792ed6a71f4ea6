#pragma once

#include <memory>

#include "web/context.hpp"
#include "web/engine.hpp"

namespace routes {

/// A new engine with its default middleware: the access log first, then recovery.
std::unique_ptr<web::Engine> NewEngine();

/// Registers the service's routes on `engine`, in this order: GET "/" (the liveness handler),
/// then POST "/line" and "/line/" (the LINE webhook).
void SetRoutes(web::Engine& engine);

/// The liveness handler: 200, "text/plain; charset=utf-8", "Hello".
void Hello(web::Context& context);

}  // namespace routes
