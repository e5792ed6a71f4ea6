// The Kubernetes manifests of contrib/kubernetes/ hold together with the service they run: each
// reads as YAML (with the configuration's own libyaml reader), the configuration inside the
// Secret decodes as the service decodes it, and the probes, ports, paths and time-outs of the
// Deployment, the Service, the PodDisruptionBudget and the schema Job match it.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/config/config.hpp"
#include "modules/config/yaml_document.hpp"
#include "modules/config/yaml_scalar.hpp"
#include "support/support.hpp"

namespace {

using config::yaml::Node;

const std::filesystem::path kManifests =
    std::filesystem::path(support::kSourceDir) / "contrib" / "kubernetes";

// The value of `key` in mapping `node`, or null (also when `node` is null or no mapping).
const Node* Get(const Node* node, std::string_view key) {
  if (node == nullptr || node->kind != Node::Kind::Mapping) return nullptr;
  for (std::size_t i = 0; i + 1 < node->items.size(); i += 2) {
    if (node->items[i]->text == key) return node->items[i + 1];
  }
  return nullptr;
}

// The node at `path` of keys below `node`.
const Node* At(const Node* node, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) node = Get(node, key);
  return node;
}

std::string Text(const Node* node) { return node == nullptr ? "" : node->text; }

std::optional<std::int64_t> Int(const Node* node) {
  return node == nullptr ? std::nullopt : config::ParseYamlInt(node->text);
}

std::vector<const Node*> Items(const Node* node) {
  if (node == nullptr || node->kind != Node::Kind::Sequence) return {};
  return node->items;
}

// A mapping of scalars as a map (labels, selectors).
std::map<std::string, std::string> Pairs(const Node* node) {
  std::map<std::string, std::string> pairs;
  if (node == nullptr || node->kind != Node::Kind::Mapping) return pairs;
  for (std::size_t i = 0; i + 1 < node->items.size(); i += 2) {
    pairs[node->items[i]->text] = node->items[i + 1]->text;
  }
  return pairs;
}

// Whether every label that `selector` asks for is among `labels`.
bool Selects(const std::map<std::string, std::string>& selector,
             const std::map<std::string, std::string>& labels) {
  for (const auto& [key, value] : selector) {
    auto found = labels.find(key);
    if (found == labels.end() || found->second != value) return false;
  }
  return !selector.empty();
}

// One manifest file, read whole.
struct Manifest {
  std::string file;
  config::yaml::Document document;
  std::string Kind() const { return Text(Get(document.root, "kind")); }
  std::string Name() const { return Text(At(document.root, {"metadata", "name"})); }
};

// A configuration carried by a Secret: its text, the service's decoding and the YAML tree.
struct SecretConfig {
  std::string text;
  config::Config decoded;
  config::yaml::Document tree;
};

class KubernetesManifests : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(kManifests)) {
      if (entry.path().extension() != ".yaml") continue;
      std::ifstream in(entry.path());
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Read in place: the document's root points into its own nodes.
      Manifest& manifest = manifests_.emplace_back();
      manifest.file = entry.path().filename().string();
      utils::Status error = config::yaml::ReadYaml(text, manifest.document);
      ASSERT_FALSE(error) << manifest.file << ": " << error->text;
    }
  }

  // The one manifest of `kind` named `name` (any name when empty); fails the test otherwise.
  const Node* Find(std::string_view kind, std::string_view name = "") const {
    const Node* found = nullptr;
    for (const Manifest& m : manifests_) {
      if (m.Kind() == kind && (name.empty() || m.Name() == name)) {
        EXPECT_EQ(found, nullptr) << "two manifests of kind " << kind << " " << name;
        found = m.document.root;
      }
    }
    EXPECT_NE(found, nullptr) << "no " << kind << " " << name;
    return found;
  }

  // The configuration that the pod spec `pod` mounts for its first container's `-config` flag
  // (or the path its command names), decoded from the Secret that the volume names.
  SecretConfig MountedConfig(const Node* pod) const {
    const Node* container = Items(Get(pod, "containers")).at(0);
    std::vector<std::string> words;
    for (const char* field : {"command", "args"}) {
      for (const Node* word : Items(Get(container, field))) words.push_back(word->text);
    }
    SecretConfig config;
    for (const Node* mount : Items(Get(container, "volumeMounts"))) {
      std::string dir = Text(Get(mount, "mountPath")) + "/";
      for (const std::string& word : words) {
        if (word.rfind(dir, 0) != 0) continue;
        std::string secret = SecretOfVolume(pod, Text(Get(mount, "name")));
        config.text = Text(At(Find("Secret", secret), {"stringData", word.substr(dir.size())}));
      }
    }
    EXPECT_FALSE(config.text.empty()) << "no Secret holds the file the container is given";
    utils::Status error = config::DecodeConfig(config.text, config.decoded);
    EXPECT_FALSE(error) << error->text;
    EXPECT_FALSE(config::yaml::ReadYaml(config.text, config.tree));
    return config;
  }

  static std::string SecretOfVolume(const Node* pod, const std::string& volume) {
    for (const Node* v : Items(Get(pod, "volumes"))) {
      if (Text(Get(v, "name")) == volume) return Text(At(v, {"secret", "secretName"}));
    }
    return "";
  }

  std::deque<Manifest> manifests_;  // never moved: each root points into its own nodes
};

// A container port given by name or number (a probe's or a Service's), as a number.
std::int64_t PortNumber(const Node* container, const std::string& port) {
  if (std::optional<std::int64_t> number = config::ParseYamlInt(port)) return *number;
  for (const Node* p : Items(Get(container, "ports"))) {
    if (Text(Get(p, "name")) == port) return Int(Get(p, "containerPort")).value_or(-1);
  }
  return -1;
}

TEST_F(KubernetesManifests, EveryManifestNamesItsKindAndName) {
  ASSERT_GE(manifests_.size(), 6u);
  for (const Manifest& m : manifests_) {
    EXPECT_FALSE(Text(Get(m.document.root, "apiVersion")).empty()) << m.file;
    EXPECT_FALSE(m.Kind().empty()) << m.file;
    EXPECT_FALSE(m.Name().empty()) << m.file;
  }
}

// The probes reach the monitoring listener of the configuration in the Secret, on the paths it
// serves, and the drain fits the probes and the termination grace.
TEST_F(KubernetesManifests, TheDeploymentProbesAndStopsAsTheServiceServes) {
  const Node* pod = At(Find("Deployment", "cardbot"), {"spec", "template", "spec"});
  const Node* container = Items(Get(pod, "containers")).at(0);
  SecretConfig config = MountedConfig(pod);

  const Node* ready = Get(container, "readinessProbe");
  const Node* live = Get(container, "livenessProbe");
  EXPECT_EQ(Text(At(ready, {"httpGet", "path"})), "/ready");
  EXPECT_EQ(Text(At(live, {"httpGet", "path"})), "/live");
  EXPECT_NE(config.decoded.Monitor.Port, 0);
  EXPECT_EQ(PortNumber(container, Text(At(ready, {"httpGet", "port"}))),
            config.decoded.Monitor.Port);
  EXPECT_EQ(PortNumber(container, Text(At(live, {"httpGet", "port"}))),
            config.decoded.Monitor.Port);
  // The kubelet probes the pod's address: the listener must not stay on loopback.
  EXPECT_TRUE(config.decoded.Monitor.Host == "0.0.0.0" || config.decoded.Monitor.Host == "::");
  EXPECT_EQ(PortNumber(container, "http"), config.decoded.Port);

  std::int64_t delay = Int(At(config.tree.root, {"shutdown", "delay"})).value_or(0);
  std::int64_t grace = Int(At(config.tree.root, {"shutdown", "grace"})).value_or(0);
  std::int64_t noticed = Int(Get(ready, "periodSeconds")).value_or(10) *
                         Int(Get(ready, "failureThreshold")).value_or(3);
  EXPECT_GT(delay, noticed) << "the pod must keep serving until its readiness has failed";
  // The drain takes up to about 2 s beyond delay + grace (answering, running the queued tasks).
  EXPECT_GE(Int(Get(pod, "terminationGracePeriodSeconds")).value_or(30), delay + grace + 2);
  EXPECT_EQ(At(container, {"lifecycle", "preStop"}), nullptr)
      << "the delay replaces a preStop sleep";
}

// The Service and the budget select the Deployment's pods and no Job's; the Service sends to the
// service port of the configuration.
TEST_F(KubernetesManifests, TheServiceAndTheBudgetSelectTheReplicas) {
  const Node* deployment = Find("Deployment", "cardbot");
  const Node* pod = At(deployment, {"spec", "template", "spec"});
  auto pod_labels = Pairs(At(deployment, {"spec", "template", "metadata", "labels"}));
  auto job_labels = Pairs(At(Find("Job"), {"spec", "template", "metadata", "labels"}));
  const Node* service = Find("Service", "cardbot");
  auto service_selector = Pairs(At(service, {"spec", "selector"}));
  auto budget_selector =
      Pairs(At(Find("PodDisruptionBudget"), {"spec", "selector", "matchLabels"}));
  EXPECT_EQ(Pairs(At(deployment, {"spec", "selector", "matchLabels"})), budget_selector);
  for (const auto& selector : {service_selector, budget_selector}) {
    EXPECT_TRUE(Selects(selector, pod_labels));
    EXPECT_FALSE(Selects(selector, job_labels));
  }
  const Node* target = Get(Items(At(service, {"spec", "ports"})).at(0), "targetPort");
  EXPECT_EQ(PortNumber(Items(Get(pod, "containers")).at(0), Text(target)),
            MountedConfig(pod).decoded.Port);
}

// The schema Job runs the Deployment's image on a configuration of its own that opens no
// listener the deployment would have to bind beside a running replica.
TEST_F(KubernetesManifests, TheSchemaJobDeploysWithTheSameImage) {
  const Node* job_pod = At(Find("Job"), {"spec", "template", "spec"});
  const Node* pod = At(Find("Deployment", "cardbot"), {"spec", "template", "spec"});
  const Node* job_container = Items(Get(job_pod, "containers")).at(0);
  EXPECT_EQ(Text(Get(job_container, "image")),
            Text(Get(Items(Get(pod, "containers")).at(0), "image")));
  EXPECT_EQ(Text(Items(Get(job_container, "command")).at(0)), "cardbot-deploy");
  SecretConfig config = MountedConfig(job_pod);
  EXPECT_FALSE(config.decoded.Database.Host.empty());
  EXPECT_EQ(config.decoded.Monitor.Port, 0);
}

}  // namespace
