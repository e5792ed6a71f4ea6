#include "router/routes/routes.hpp"

#include "router/line/line.hpp"
#include "web/access_log.hpp"
#include "web/recovery.hpp"

namespace routes {

std::unique_ptr<web::Engine> NewEngine() {
  auto engine = std::make_unique<web::Engine>();
  engine->Use(web::AccessLog());
  engine->Use(web::Recovery());
  return engine;
}

void SetRoutes(web::Engine& engine, utils::Executor& events, lineobj::EventStore* store) {
  engine.GET("/", {Hello});
  line::Register(engine, events, store);
}

void Hello(web::Context& context) { context.Data(200, "text/plain; charset=utf-8", "Hello"); }

}  // namespace routes
