#pragma once

#include <cstdlib>

#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/parse_config.hpp"

namespace virn::testing {

// Debug lines on (the tests read them), the test database, series under
// `models`, and two days of history before a first fit.
inline SettingsMap debug_server_settings(const TempDir& models) {
  setenv("VIRN_DEBUG", "1", 1);
  log::setup();
  SettingsMap settings = TestDatabase::settings();
  settings["virnserver_path"] = models.str();
  settings["virnserver_min_train"] = "2d";
  return settings;
}

}  // namespace virn::testing
