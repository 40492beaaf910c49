#include "ui/app/controller/config_builder.h"

namespace corvane::controller {

quarl::Error MakeConfigException(std::string message) {
  std::string text = message;
  return quarl::errors::NewTyped(ConfigException{std::move(message)}, std::move(text));
}

const ConfigException* AsConfigException(const quarl::Error& err) {
  return quarl::errors::As<ConfigException>(err);
}

}  // namespace corvane::controller
