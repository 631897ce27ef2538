#pragma once

#include <memory>
#include <utility>

#include "util/parse_config.hpp"
#include "util/server_settings.hpp"

namespace virn {

namespace console {
class SeriesIndex;
}

// What the console's process knows of the server it shows: the settings it
// runs with and the configuration file as parsed (each database connection
// reads its login from it).
struct ConsoleContext {
  ConsoleContext() = default;
  ConsoleContext(ServerSettings settings_, SettingsMap config_)
      : settings(std::move(settings_)), config(std::move(config_)) {}

  ServerSettings settings;
  SettingsMap config;
  // The in-memory picture of every series that the overview pages through.
  // Left empty, the pages start one of their own at the first request
  // (`start_series_index` starts it before, so the first page is quick).
  std::shared_ptr<console::SeriesIndex> series_index;
};

}  // namespace virn
