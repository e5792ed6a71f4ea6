// The `monitor` section: how it decodes and where the listener goes.

#include <gtest/gtest.h>

#include "modules/config/config.hpp"
#include "router/monitor/monitor.hpp"

namespace {

TEST(MonitorSettings, TheSectionDecodesByTheFileRules) {
  struct Case {
    const char* yaml;
    config::Monitor want;
    const char* error;  // nullptr: none
  };
  // An absent section and a null one both leave the defaults, and the unknown key "extra" is
  // passed over. A quoted port is a string and is refused, not converted to a number.
  const Case cases[] = {
      {"port: 1\n", {}, nullptr},
      {"monitor: {port: 9102}\n", {"", 9102}, nullptr},
      {"monitor:\n  host: 0.0.0.0\n  port: 9102\n  extra: 1\n", {"0.0.0.0", 9102}, nullptr},
      {"monitor: ~\n", {}, nullptr},
      {"monitor: {port: \"9102\"}\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `9102` into int64"},
      {"monitor: 9102\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9102` into config.Monitor"},
  };
  for (const Case& c : cases) {
    config::Config got;
    utils::Status error = config::DecodeConfig(c.yaml, got);
    if (c.error == nullptr) {
      // The streamed error->text is evaluated only when the comparison fails, that is, when an
      // error is there to read.
      EXPECT_EQ(error, std::nullopt) << c.yaml << error->text;
      EXPECT_EQ(got.Monitor, c.want) << c.yaml;
    } else {
      // ASSERT leaves the test here, since the next line would read an empty optional.
      ASSERT_NE(error, std::nullopt) << c.yaml;
      EXPECT_EQ(error->text, c.error) << c.yaml;
    }
  }
}

TEST(MonitorSettings, ListensOnLoopbackUnlessAHostIsGiven) {
  struct Case {
    config::Monitor settings;
    bool wanted;
    const char* address;
  };
  // Port 0 means no listener is wanted, though an address is still formed. A bare "::1" gains
  // brackets to set its colons apart from the port's; "[::]" already has them and stays as it is.
  const Case cases[] = {
      {{"", 0}, false, "127.0.0.1:0"},           {{"", 9102}, true, "127.0.0.1:9102"},
      {{"0.0.0.0", 9102}, true, "0.0.0.0:9102"}, {{"::1", 9102}, true, "[::1]:9102"},
      {{"[::]", 9102}, true, "[::]:9102"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor::Wanted(c.settings), c.wanted) << c.address;
    EXPECT_EQ(monitor::ListenAddress(c.settings), c.address);
  }
}

}  // namespace
