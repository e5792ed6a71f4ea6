// The alert rules that the README gives operators: Prometheus's own checker reads them, and its
// rule tests show that the database's alerts fire when they should and not before.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/process.hpp"
#include "support/support.hpp"

namespace {

// The README's block of Prometheus rules: the yaml block that begins with "groups:".
std::string ReadmeRules() {
  std::ifstream file(std::string(support::kSourceDir) + "/README.md");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string open = "```yaml\ngroups:\n";
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return {};
  const std::size_t body = start + open.size() - std::string("groups:\n").size();
  return text.substr(body, text.find("```", body) - body);
}

// Four minutes of a replica whose database goes away after the first, while one of its checks
// is held past its deadline from the second on.
constexpr const char* kRuleTests = R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'cardbot_database_up{instance="a"}'
        values: '1 0 0 0 0'
      - series: 'cardbot_database_check_age_seconds{instance="a"}'
        values: '1 1 40 100 160'
    alert_rule_test:
      - {eval_time: 1m, alertname: CardbotDatabaseDown, exp_alerts: []}
      - eval_time: 2m
        alertname: CardbotDatabaseDown
        exp_alerts: [{exp_labels: {instance: a}}]
      - {eval_time: 2m, alertname: CardbotDatabaseCheckStuck, exp_alerts: []}
      - eval_time: 3m
        alertname: CardbotDatabaseCheckStuck
        exp_alerts: [{exp_labels: {instance: a}}]
)";

TEST(AlertRules, TheReadmesRulesLoadAndTheDatabaseAlertsFireInTime) {
  const std::string rules = ReadmeRules();
  ASSERT_NE(rules.find("alert: CardbotDatabaseDown"), std::string::npos) << rules;
  support::TempDir dir;
  dir.Write("rules.yml", rules);
  dir.Write("tests.yml", kRuleTests);
  support::ProcessResult check = support::RunProcess(
      "/bin/sh", {"-c", "promtool check rules rules.yml"}, {.workDir = dir.Path()});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err
                                 << "(promtool is in Debian's prometheus: scripts/install-deps)";
  support::ProcessResult test = support::RunProcess(
      "/bin/sh", {"-c", "promtool test rules tests.yml"}, {.workDir = dir.Path()});
  EXPECT_EQ(test.exitStatus, 0) << test.out << test.err;
}

}  // namespace
