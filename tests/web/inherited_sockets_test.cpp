#include "web/inherited_sockets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(InheritedSockets, NamesTakeTheirPartAndTheOthersFillWhatIsLeftInOrder) {
  struct Case {
    int count;
    std::vector<std::string> names;
    std::optional<int> service;
    std::optional<int> monitor;
  };
  const Case cases[] = {
      {0, {}, std::nullopt, std::nullopt},
      {1, {}, 3, std::nullopt},
      {2, {}, 3, 4},
      {2, {"monitor", "service"}, 4, 3},
      {1, {"monitor"}, std::nullopt, 3},
      // systemd names a descriptor by its socket unit unless told otherwise.
      {2, {"cardbot.socket", "monitor"}, 3, 4},
      {2, {"monitor", "cardbot.socket"}, 4, 3},
      {2, {"service"}, 3, 4},  // fewer names than descriptors
  };
  for (const Case& c : cases) {
    utils::Result<web::InheritedSockets> sockets = web::AssignInheritedSockets(c.count, c.names);
    ASSERT_TRUE(sockets) << c.count << " " << sockets.error().text;
    EXPECT_EQ(sockets->service, c.service) << c.count;
    EXPECT_EQ(sockets->monitor, c.monitor) << c.count;
  }
}

TEST(InheritedSockets, TwoForOnePartOrMoreThanTwoAreRefused) {
  utils::Result<web::InheritedSockets> twice =
      web::AssignInheritedSockets(2, {"service", "service"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "two inherited sockets are named service");
  utils::Result<web::InheritedSockets> three = web::AssignInheritedSockets(3, {});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text, "3 inherited sockets: cardbot takes two at most (service, monitor)");
}

// No descriptor is taken in these cases, so the test process's own stay as they are.
TEST(InheritedSockets, TheVariablesAreUnsetWhateverTheySay) {
  struct Case {
    std::string pid;
    const char* count;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"1", "2", std::nullopt},                     // meant for another process
      {std::to_string(getpid()), "0", std::nullopt},  // ours, and none passed
      {std::to_string(getpid()), "x", "LISTEN_FDS=x: not a descriptor count"},
  };
  for (const Case& c : cases) {
    setenv("LISTEN_PID", c.pid.c_str(), 1);
    setenv("LISTEN_FDS", c.count, 1);
    setenv("LISTEN_FDNAMES", "service:monitor", 1);
    utils::Result<web::InheritedSockets> taken = web::TakeInheritedSockets();
    if (c.error) {
      ASSERT_FALSE(taken) << c.pid;
      EXPECT_EQ(taken.error().text, *c.error);
    } else {
      ASSERT_TRUE(taken) << taken.error().text;
      EXPECT_FALSE(taken->service || taken->monitor) << c.pid;
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(getenv(name), nullptr) << name << " after LISTEN_PID=" << c.pid;
    }
  }
}

TEST(InheritedSockets, AConfiguredPortOfAnotherNumberGetsAWarning) {
  EXPECT_EQ(web::UnboundPortWarning("port", 0, 443), std::nullopt);
  EXPECT_EQ(web::UnboundPortWarning("port", 443, 443), std::nullopt);
  EXPECT_EQ(web::UnboundPortWarning("monitor.port", 9102, 9200),
            "warning: monitor.port 9102 is not bound: the service manager passed a socket on "
            "port 9200");
}

}  // namespace
