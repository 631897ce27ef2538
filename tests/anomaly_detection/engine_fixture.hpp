#pragma once

#include <string>
#include <vector>

#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn::testing {

// "2024-03-01 10:02:00" and the like; fails the test on bad text.
inline Timestamp at(const std::string& text) {
  const auto t = Timestamp::parse(text);
  if (!t) throw std::invalid_argument("bad test time " + text);
  return *t;
}

// Settings of a small iforest series that fits after one hour of 5-minute
// samples and refits once a day.
inline Record small_series_settings() {
  return Record{{"backend", "iforest"},          {"freq", "300s"},
                {"min_train_period", "1h"},      {"autofit_period", "1d"},
                {"sensitivity", 0.1}};
}

// A series folder with the given settings and `rows` samples every five
// minutes from `start`, y following a smooth daily wave.
inline std::string make_series(const TempDir& dir, const Record& settings, int rows,
                               Timestamp start = at("2024-03-01 00:00:00")) {
  const std::string folder = (dir / "series").string();
  TavrixSeries series(folder, settings);
  for (int i = 0; i < rows; ++i) {
    append_row(series, start.ns + i * 300'000'000'000LL, {{"y", 10.0 + (i % 12)}});
  }
  series.save_data();
  return folder;
}

}  // namespace virn::testing
