#include "router/routes/routes.hpp"

#include <gtest/gtest.h>

#include "web/server.hpp"
#include "web/test_client.hpp"

namespace {

TEST(Routes, LivenessAnswersHelloOverTheWire) {
  auto engine = routes::NewEngine();
  routes::SetRoutes(*engine);
  web::ServerSettings settings;
  settings.threads = 2;
  auto server = web::BackgroundServer::Start(*engine, settings);
  ASSERT_TRUE(server.ok()) << server.error().text;

  webtest::RawConnection client((*server)->Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(webtest::MaskDate(client.ReceiveAnswer()),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Date: DATE\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "Hello");
}

}  // namespace
