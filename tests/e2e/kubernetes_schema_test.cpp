// contrib/kubernetes/ against the Kubernetes API's schemas, offline: tests/e2e/kubernetes/check.mjs
// with the kubernetes-models release pinned in its package-lock.json, installed by `npm ci` into
// a scratch folder. The shipped manifests pass; a manifest with a fault is refused, with the
// path of the fault. Needs Node.js and npm (scripts/install-deps) and the npm registry; skipped
// with the reason without them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kSource = support::kSourceDir;

class KubernetesSchema : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/node", "/usr/bin/npm"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " (scripts/install-deps)";
    }
    for (const char* file : {"package.json", "package-lock.json", "check.mjs"}) {
      fs::copy_file(kSource / "tests/e2e/kubernetes" / file, fs::path(dir_.Path()) / file);
    }
    support::ProcessResult installed = support::RunProcess(
        "/usr/bin/npm", {"ci", "--no-audit", "--no-fund", "--ignore-scripts", "--loglevel=error"},
        {.workDir = dir_.Path(), .timeout = 3min});
    if (installed.exitStatus != 0) {
      GTEST_SKIP() << "npm ci of tests/e2e/kubernetes failed (no npm registry?): " << installed.err;
    }
  }

  support::ProcessResult Check(const std::vector<std::string>& files) {
    std::vector<std::string> args = {dir_.Path() + "/check.mjs"};
    args.insert(args.end(), files.begin(), files.end());
    return support::RunProcess("/usr/bin/node", args, {.workDir = dir_.Path(), .timeout = 1min});
  }

  support::TempDir dir_;
};

TEST_F(KubernetesSchema, TheShippedManifestsPass) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kSource / "contrib/kubernetes")) {
    files.push_back(entry.path().string());
  }
  ASSERT_EQ(files.size(), 6u);
  support::ProcessResult checked = Check(files);
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  // One line a document, each ending in "ok".
  for (const std::string& file : files) {
    EXPECT_NE(checked.out.find(file + ": "), std::string::npos) << file << " not checked";
  }
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(": ok")) << line;
}

// Each fault in a manifest that is otherwise whole; the checker names its path.
TEST_F(KubernetesSchema, FaultsAreRefusedWithTheirPath) {
  const std::string deployment = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: t}
spec:
  replicas: REPLICAS
  selector: {matchLabels: {a: b}}
  template:
    metadata: {labels: {a: b}}
    spec:
      GRACE: 30
      containers:
        - name: c
          image: x
          readinessProbe: {httpGet: {path: /ready, port: 9102}, PERIOD: 2}
)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // placeholder, its text
    std::string fault;                                       // "" when none
  };
  const Case cases[] = {
      {"whole",
       {{"REPLICAS", "3"}, {"GRACE", "terminationGracePeriodSeconds"}, {"PERIOD", "periodSeconds"}},
       ""},
      {"misspelt field",
       {{"REPLICAS", "3"}, {"GRACE", "terminationGracePeriodSecond"}, {"PERIOD", "periodSeconds"}},
       "Deployment t: data/spec/template/spec/terminationGracePeriodSecond is not a field of "
       "PodSpec\n"},
      {"misspelt deep field",
       {{"REPLICAS", "3"}, {"GRACE", "terminationGracePeriodSeconds"}, {"PERIOD", "periodSecond"}},
       "Deployment t: data/spec/template/spec/containers/0/readinessProbe/periodSecond is not a "
       "field of Probe\n"},
      {"string for an integer",
       {{"REPLICAS", "\"3\""},
        {"GRACE", "terminationGracePeriodSeconds"},
        {"PERIOD", "periodSeconds"}},
       "Deployment t: data/spec/replicas must be integer\n"},
  };
  for (const Case& c : cases) {
    std::string text = deployment;
    for (const auto& [placeholder, value] : c.edits) {
      text.replace(text.find(placeholder), placeholder.size(), value);
    }
    const std::string file = dir_.Write("manifest.yaml", text);
    support::ProcessResult checked = Check({file});
    EXPECT_EQ(checked.exitStatus, c.fault.empty() ? 0 : 1) << c.name << ": " << checked.err;
    EXPECT_EQ(checked.out, file + ": " + (c.fault.empty() ? "Deployment t: ok\n" : c.fault))
        << c.name;
  }
  // A kind that the API does not have.
  const std::string unknown =
      dir_.Write("unknown.yaml", "apiVersion: v1\nkind: Secrets\nmetadata: {name: s}\n");
  EXPECT_EQ(Check({unknown}).out,
            unknown + ": Secrets s: no kind Secrets in v1 of the Kubernetes API\n");
}

}  // namespace
