#pragma once

// The routes that the in-process server tests serve, plain and over TLS.

#include <stdexcept>
#include <string>

#include "web/engine.hpp"
#include "web/recovery.hpp"

namespace webtest {

/// GET / ("Hello"), POST /echo (the body), POST /length (the body's size), GET /client (the
/// client's address), GET /accepted (202, no body), GET /boom (throws), behind a silent
/// recovery.
inline void AddTestRoutes(web::Engine& engine) {
  engine.Use(
      web::Recovery(web::RecoveryOptions{.sink = [](std::string_view) {}, .wall_clock = {}}));
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "Hello"); }});
  engine.POST("/echo", {[](web::Context& c) { c.Data(200, "text/plain", *c.ReadBody()); }});
  engine.POST("/length", {[](web::Context& c) {
                c.Data(200, "text/plain", std::to_string(c.ReadBody()->size()));
              }});
  engine.GET("/client", {[](web::Context& c) { c.Data(200, "text/plain", c.ClientIP()); }});
  engine.GET("/accepted", {[](web::Context& c) { c.SetStatus(202); }});
  engine.GET("/boom", {[](web::Context&) { throw std::runtime_error("boom"); }});
}

}  // namespace webtest
