#include "modules/config/config.hpp"
#include "modules/options/options.hpp"
#include "utils/log.hpp"

int main(int argc, char** argv) {
  // Initialisation: the command line; an error or a request for help ends the process (2).
  options::RegFlag(argc, argv);

  // Start-up: every failure from here on takes the fatal path (1).
  if (utils::Status error = config::LoadConfig({options::CurrentOptions.Config})) {
    utils::Fatal(error->text);
  }
  return 0;
}
