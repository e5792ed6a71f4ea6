// YAML text in, a Config or an error out: the decoder must never crash, hang or throw, every
// error it gives is one of its documented "yaml: ..." texts, and it refuses a text for its syntax
// exactly when libyaml's own loader refuses it, but for the documents past the reader's bounds,
// which libyaml loads and the decoder refuses before walking them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "modules/config/config.hpp"
#include "modules/config/yaml_document.hpp"
#include "support/libyaml_verdict.hpp"

namespace {

bool IsPastTheBounds(std::string_view error) {
  using namespace config::yaml;
  return error.ends_with(kTooDeep) || error.ends_with(kTooLarge) ||
         error.ends_with(kRecursiveAlias);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  config::Config got;
  const utils::Status error = config::DecodeConfig(yaml, got);
  if (error) fuzzcheck::Check(error->text.starts_with("yaml: "), "error text starts with yaml:");

  const bool syntaxError = error && !error->text.starts_with("yaml: unmarshal errors:");
  if (syntaxError && IsPastTheBounds(error->text)) return 0;
  fuzzcheck::Check(syntaxError != support::LibyamlLoads(yaml),
                   "refused for its syntax exactly when libyaml refuses it");
  return 0;
}
