// virn-series plot: the picture is valid SVG that renders at its size, and it
// marks exactly what the series' model judges anomalous.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "anomaly_detection/functions.hpp"
#include "tool_fixture.hpp"

namespace virn {
namespace {

// A suite of its own: each file has its own copy of the fixture class.
class VirnSeriesPlotTest : public VirnSeriesToolTest {};

constexpr double k_pi = 3.141592653589793;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Width and height from the PNG's header chunk (IHDR), or 0 x 0 when the
// file is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
  const std::string bytes = slurp(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Series recorded through the engine, as the daemon records them: the batch
// fits the first model, later samples are judged by it.
std::string recorded_series(const std::string& folder, const Record& settings, std::int64_t step, int rows,
                            const std::function<double(int)>& value, const std::vector<double>& after) {
  TavrixSeries(folder, settings);
  std::vector<double> values;
  std::vector<Timestamp> times;
  const std::int64_t start = at("2024-03-01 00:00:00");
  for (int i = 0; i < rows; ++i) {
    values.push_back(value(i));
    times.push_back(Timestamp{start + i * step});
  }
  functions::record(folder, values, times);
  for (std::size_t i = 0; i < after.size(); ++i) {
    functions::record(folder, after[i], Timestamp{start + (rows + static_cast<std::int64_t>(i)) * step});
  }
  return folder;
}

// Three days of a smooth daily cycle every five minutes, a forest fitted on
// them, then twelve more hours of the cycle judged by it, but for the values
// `far` names by their index among those hours: by default one far above the
// cycle at 2024-03-04 09:00. Sensitivity 0 lets the forest call none of its
// own training rows anomalous, so the far values are the only anomalies.
std::string forest_series(const std::string& folder, const std::map<int, double>& far = {{108, 130.0}}) {
  const auto cycle = [](int i) { return 50.0 + 20.0 * std::sin(2 * k_pi * i / 288); };
  std::vector<double> after;
  for (int i = 0; i < 144; ++i) after.push_back(far.contains(i) ? far.at(i) : cycle(864 + i));
  return recorded_series(folder,
                         Record{{"backend", "iforest"},
                                {"freq", "300s"},
                                {"min_train_period", "1d"},
                                {"autofit_period", "7d"},
                                {"sensitivity", 0.0}},
                         300'000'000'000LL, 864, cycle, after);
}

// Five days of hourly samples under Prophet, then one far value.
std::string prophet_series(const std::string& folder) {
  return recorded_series(folder,
                         Record{{"backend", "prophet"},
                                {"freq", "3600s"},
                                {"min_train_period", "2d"},
                                {"autofit_period", "30d"},
                                {"sensitivity", 0.2}},
                         3'600'000'000'000LL, 120,
                         [](int i) { return 50.0 + 10.0 * std::sin(2 * k_pi * i / 24) + 0.5 * std::sin(i * 1.7); },
                         {200.0});
}

TEST_F(VirnSeriesPlotTest, PlotDrawsTheValuesTheModelAndItsVerdicts) {
  struct Case {
    std::string name;
    std::string folder;
    std::string backend;
    // -1: at least one
    int anomalies;
    std::string anomaly_title;  // the marked value's tooltip, when one must be marked
    bool band;
    bool last_fit;
  };
  const Case cases[] = {
      {"forest", forest_series((dir_ / "4711").string()), "iforest", 1, "<title>2024-03-04 09:00:00 130</title>", false,
       true},
      {"prophet", prophet_series((dir_ / "4712").string()), "prophet", -1, "<title>2024-03-06 00:00:00 200</title>",
       true, true},
      // No model, values parted by a missing one, a fit time outside the picture.
      {"no model", make_series("4713"), "iforest", 0, "", false, false},
      // Values near the largest a double holds: the picture's range once
      // overflowed, and every coordinate was not a number.
      {"edge of a double", forest_series((dir_ / "4714").string(), {{60, 1e308}, {90, -1.7e308}}), "iforest", 2,
       "<title>2024-03-04 05:00:00 1e+308</title>", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(c.folder);
    const std::string svg_path = (dir_ / (c.name + ".svg")).string();
    const std::string png_path = (dir_ / (c.name + ".png")).string();
    const Result r = run("plot -o '" + svg_path + "' " + c.folder);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(c.folder), before) << "plot writes nothing into the series folder";

    const std::string svg = slurp(svg_path);
    EXPECT_THAT(svg, ::testing::Not(::testing::ContainsRegex("[-0-9.,\" ](nan|inf)"))) << "a coordinate not a number";
    EXPECT_EQ(
        std::system(("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + svg_path + "'")
                        .c_str()),
        0)
        << "well-formed XML";
    ASSERT_EQ(std::system(("rsvg-convert -o '" + png_path + "' '" + svg_path + "'").c_str()), 0);
    EXPECT_EQ(png_size(png_path), (std::pair<std::uint32_t, std::uint32_t>{900, 400}));

    const std::string module = std::filesystem::path(c.folder).filename().string();
    EXPECT_THAT(svg, ::testing::HasSubstr(">Series " + module + " \u2014 backend " + c.backend + "</text>"));
    const std::size_t anomalies = count(svg, "class=\"anomaly\"");
    if (c.anomalies >= 0) {
      EXPECT_EQ(anomalies, static_cast<std::size_t>(c.anomalies));
    } else {
      EXPECT_GE(anomalies, 1U);
    }
    if (!c.anomaly_title.empty()) {
      EXPECT_THAT(svg, ::testing::HasSubstr(c.anomaly_title));
    }
    EXPECT_EQ(count(svg, "class=\"band\""), c.band ? 1U : 0U);
    EXPECT_EQ(count(svg, "class=\"expected\""), c.band ? 1U : 0U);
    EXPECT_EQ(count(svg, "class=\"forecast\""), c.band ? 1U : 0U);
    EXPECT_EQ(count(svg, "class=\"last-fit\""), c.last_fit ? 1U : 0U);
    EXPECT_EQ(count(svg, "class=\"value-point\""), c.name == "no model" ? 2U : 0U) << "lone values as dots";
    EXPECT_EQ(count(svg, "class=\"legend-anomaly\""), c.name == "no model" ? 0U : 1U);
  }

  // Without -o the picture goes to standard output; --days narrows it.
  const Result whole = run("plot " + cases[0].folder);
  EXPECT_EQ(whole.out, slurp((dir_ / "forest.svg").string()));
  const Result recent = run("plot --days 0.1 " + cases[0].folder);
  ASSERT_EQ(recent.status, 0) << recent.err;
  EXPECT_EQ(count(recent.out, "class=\"anomaly\""), 0U) << "the far value lies 2.9 hours back";
  EXPECT_THAT(recent.out, ::testing::HasSubstr("2024-03-04 09:35 to 2024-03-04 11:55"));
}

}  // namespace
}  // namespace virn
