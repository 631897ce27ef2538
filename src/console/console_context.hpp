#pragma once

#include "util/parse_config.hpp"
#include "util/server_settings.hpp"

namespace virn {

// What the console's process knows of the server it shows: the settings it
// runs with and the configuration file as parsed (each database connection
// reads its login from it).
struct ConsoleContext {
  ServerSettings settings;
  SettingsMap config;
};

}  // namespace virn
