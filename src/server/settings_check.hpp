#pragma once

#include "util/parse_config.hpp"
#include "util/server_settings.hpp"

namespace virn {

// Warns once about each virnserver_* key of `file` the program does not
// read, then refuses the first row of the settings table whose value cannot
// work, in table order (std::invalid_argument naming the key, the value and
// what is allowed). Creates the model directory to prove it takes writes,
// unless `probe_model_directory` is false (a check that must change nothing).
void check_server_settings(const SettingsMap& file, const ServerSettings& settings,
                           bool probe_model_directory = true);

}  // namespace virn
