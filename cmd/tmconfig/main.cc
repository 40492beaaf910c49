// tmconfig: loads a core configuration the way the service does (a JSON or binary file, or the
// binary form on standard input with "--config stdin") and prints it as indented JSON.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "common/serial/config.h"
#include "common/serial/serial.h"

int main(int argc, char** argv) {
  CLI::App app{"Loads a kivo configuration and prints it as JSON", "tmconfig"};
  std::string path = "config.json";
  app.add_option("--config", path,
                 "config file, or \"stdin\" for the binary form on standard input")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;  // help is not a failure
  }

  auto config = quarl::serial::LoadConfig(path);
  if (!config) {
    std::fprintf(stderr, "tmconfig: %s\n", config.error().Message().c_str());
    return 1;
  }
  auto json = quarl::serial::EncodeJson(*config, {.indent = true});
  if (!json) {
    std::fprintf(stderr, "tmconfig: %s\n", json.error().Message().c_str());
    return 1;
  }
  std::fwrite(json->data(), 1, json->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
