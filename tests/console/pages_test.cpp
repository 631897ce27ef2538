// The console's pages rendered as functions over series folders made for
// each test: what an operator must see, and text that must never run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "anomaly_detection/functions.hpp"
#include "console/html_text.hpp"
#include "console/overview_page.hpp"
#include "console/pages.hpp"
#include "console/series_index.hpp"
#include "console/series_page.hpp"
#include "series/tavrix_series.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::int64_t at(const char* text) { return Timestamp::parse(text)->ns; }

constexpr std::int64_t k_step = 300'000'000'000LL;
constexpr const char* k_script_name = "<script>alert(1)</script>";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + part.size())) ++n;
  return n;
}

// A context series with a fitted model whose last value is far off:
// the value the pages must mark and explain.
void anomalous_context_series(const std::string& folder) {
  TavrixSeries series(folder, Record{{"backend", "context"}, {"freq", "300s"}, {"min_train_period", "2d"},
                                     {"autofit_period", "365d"}, {"sensitivity", 0.1}});
  std::vector<double> values;
  std::vector<Timestamp> times;
  const std::int64_t start = at("2024-03-04 00:00:00");
  for (int i = 0; i < 600; ++i) {
    values.push_back(50 + ((i * 7919) % 13) * 0.1);
    times.push_back(Timestamp{start + i * k_step});
  }
  functions::record(series, values, times);
  ASSERT_TRUE(functions::record_and_judge(series, 90.0, Timestamp{start + 600 * k_step}).anomalous);
}

// A series without a model: `rows` samples from 2024-03-01.
void plain_series(const std::string& folder, int rows) {
  TavrixSeries series(folder, Record{{"backend", "iforest"}, {"freq", "300s"}});
  for (int i = 0; i < rows; ++i) {
    testing::append_row(series, at("2024-03-01 00:00:00") + i * k_step, {{"y", static_cast<double>(i)}});
  }
  series.save_data();
}

class ConsolePagesTest : public ::testing::Test {
 protected:
  std::string folder(std::int64_t id) { return (models_ / std::to_string(id)).string(); }

  // The index read once, with the names a database would have given.
  std::shared_ptr<console::IndexSnapshot> indexed(std::unordered_map<std::int64_t, console::ModuleInfo> modules = {}) {
    console::SeriesIndex index(models_, {});
    index.refresh();
    auto snapshot = std::make_shared<console::IndexSnapshot>(*index.snapshot());
    snapshot->modules = std::make_shared<const std::unordered_map<std::int64_t, console::ModuleInfo>>(modules);
    return snapshot;
  }

  std::string overview(const console::IndexSnapshot& snapshot,
                       std::vector<std::pair<std::string, std::string>> query = {}) {
    HttpRequest request{"GET", "/", std::move(query)};
    return console::overview_html(snapshot, console::parse_overview_query(request), now_, "virn-a", 30);
  }

  testing::TempDir dir_;
  std::filesystem::path models_ = dir_ / "models";
  Timestamp now_{at("2024-03-06 02:10:00")};
};

TEST(ConsoleHtmlTest, EscapeLeavesNoMarkupAndNoInvalidText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {k_script_name, "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b \"q\" 'r'", "a &amp; b &quot;q&quot; &#39;r&#39;"},
      {std::string("bell\x07 nul\x00 end", 14), "bell nul end"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},                // UTF-8 passes
      {"bad \xff \xc3 \xed\xa0\x80", "bad \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // never raw
  };
  for (const auto& c : cases) EXPECT_EQ(console::escape(c.in), c.out) << c.in;
  EXPECT_EQ(console::url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST_F(ConsolePagesTest, OverviewListsEverySeriesWithItsNameVerdictAndFlags) {
  anomalous_context_series(folder(7));
  plain_series(folder(12), 3);
  std::filesystem::create_directories(models_ / "notes");  // no module id: not a series
  const auto snapshot = indexed({{7, {k_script_name, 5, "db-01"}}, {12, {"disk & <b>io</b>", 5, "db-01"}}});
  const std::string page = overview(*snapshot);

  EXPECT_THAT(page, HasSubstr("<meta name=\"viewport\""));
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"30\">"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("src=")));  // nothing loaded from elsewhere
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr("disk &amp; &lt;b&gt;io&lt;/b&gt;"));
  EXPECT_EQ(count(page, "<tr data-module="), 2u);
  EXPECT_THAT(page, Not(HasSubstr("notes")));
  EXPECT_THAT(page, HasSubstr("<a href=\"/series/7\">7</a>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"verdict-anomalous\">anomalous</td>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"flag flag-no-model\">no-model</span>"));
  // Judged against now_, the plain series' last sample is days old.
  EXPECT_THAT(page, HasSubstr("flag-stale"));
  EXPECT_THAT(page, HasSubstr("2 series: 1 with a model, 1 stale, 1 anomalous"));
}

TEST_F(ConsolePagesTest, OverviewSortsFiltersAndPagesOnTheServer) {
  // 250 series; module i has i rows, so rows order is module order.
  for (int id = 1; id <= 250; ++id) plain_series(folder(id), id % 5 == 0 ? 0 : id);
  const auto snapshot = indexed({{42, {"the answer", 1, "agent"}}});
  const auto modules_in = [](const std::string& page) {
    std::vector<std::string> ids;
    for (std::size_t i = page.find("data-module=\""); i != std::string::npos; i = page.find("data-module=\"", i + 1)) {
      ids.push_back(page.substr(i + 13, page.find('"', i + 13) - i - 13));
    }
    return ids;
  };
  const struct {
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t rows;
    std::string first, last;
  } cases[] = {
      {{}, 100, "1", "100"},
      {{{"page", "3"}}, 50, "201", "250"},
      {{{"page", "99"}}, 50, "201", "250"},  // past the end: the last page
      {{{"page", "x"}}, 100, "1", "100"},
      {{{"sort", "nonsense"}, {"order", "desc"}}, 100, "250", "151"},
      {{{"sort", "value"}, {"order", "desc"}}, 100, "249", "126"},
      // Series without a value come last in either order.
      {{{"sort", "value"}, {"page", "3"}}, 50, "5", "250"},
      {{{"q", "ANSWER"}}, 1, "42", "42"},
      {{{"q", "24"}}, 13, "24", "249"},
      {{{"flag", "no-model"}, {"q", "7"}}, 43, "7", "247"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> ids = modules_in(overview(*snapshot, c.query));
    const std::string label = c.query.empty() ? "" : c.query[0].first + "=" + c.query[0].second;
    ASSERT_EQ(ids.size(), c.rows) << label;
    EXPECT_EQ(ids.front(), c.first) << label;
    EXPECT_EQ(ids.back(), c.last) << label;
  }
  const std::string page3 = overview(*snapshot, {{"page", "3"}, {"sort", "rows"}});
  EXPECT_THAT(page3, HasSubstr("<a rel=\"prev\" href=\"/?sort=rows&amp;page=2\">"));
  EXPECT_THAT(page3, Not(HasSubstr("rel=\"next\"")));
}

TEST_F(ConsolePagesTest, SeriesPageMarksTheAnomalyAndExplainsIt) {
  anomalous_context_series(folder(7));
  console::SeriesPageData data;
  data.module = console::ModuleInfo{k_script_name, 5, "db-01"};
  data.events.push_back({1, Timestamp{at("2024-03-06 02:00:00")}, std::string("Anomaly detected for module ") +
                                                                     k_script_name + ": 90.0", 5, "db-01"});
  const auto page = console::series_html(folder(7), "7", data, now_, 30);
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, Not(HasSubstr("<script")));
  EXPECT_EQ(count(*page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 3u);  // title, heading, event
  // The plot inline, with the model's band and the one anomaly marked.
  EXPECT_THAT(*page, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_THAT(*page, HasSubstr("class=\"band\""));
  EXPECT_EQ(count(*page, "<circle class=\"anomaly\""), 1u);
  // Listed with its reasons: the time, the value, expectation, band, score.
  EXPECT_EQ(count(*page, "<tr class=\"anomaly\">"), 1u);
  EXPECT_THAT(*page, HasSubstr("<tr class=\"anomaly\"><td>2024-03-06 02:00:00</td><td class=\"num\">90</td>"));
  // The threshold, then the test that gave the score.
  EXPECT_THAT(*page, HasSubstr("<td class=\"num\">4</td><td>the value outside its band</td></tr>"));
  // Settings and the best model.
  EXPECT_THAT(*page, HasSubstr("<tr><th>backend</th><td class=\"text\">&quot;context&quot;</td></tr>"));
  EXPECT_THAT(*page, HasSubstr("(best)"));

  EXPECT_FALSE(console::series_html(folder(8), "8", data, now_, 30));
}

TEST_F(ConsolePagesTest, RenderPageAnswersOnlyItsPathsAndNumericIds) {
  plain_series(folder(12), 3);
  std::filesystem::create_directories(models_ / "abc");
  ConsoleContext context;
  context.settings.model_path = models_.string();
  context.settings.server_name = "virn-a";
  context.series_index = std::make_shared<console::SeriesIndex>(models_, SettingsMap{});
  context.series_index->refresh();
  const struct {
    std::string path;
    int status;  // 0: not a page of the console (the listener answers 404)
  } cases[] = {
      {"/", 200},           {"/series/12", 200},  {"/series/13", 404},      {"/series/abc", 0},
      {"/series/", 0},      {"/series/12/", 0},   {"/series/..%2F12", 0},   {"/series/-1", 0},
      {"/series/1e3", 0},   {"/series/99999999999999999999", 0}, {"/metrics", 0}, {"/other", 0},
  };
  for (const auto& c : cases) {
    const auto response = render_page(HttpRequest{"GET", c.path, {}}, context);
    if (c.status == 0) {
      EXPECT_FALSE(response) << c.path;
      continue;
    }
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
  }
}

// The first pass over a large directory lists the folders without judging
// them, the next judges them; after that a pass reads again only the
// folders that changed, and the others keep the entry the last pass made.
TEST_F(ConsolePagesTest, IndexRereadsOnlyChangedFolders) {
  anomalous_context_series(folder(1));
  plain_series(folder(2), 3);
  console::SeriesIndex index(models_, {}, /*judge_later_above=*/1);
  index.refresh();
  EXPECT_EQ(index.snapshot()->series[0]->verdict, "");
  EXPECT_THAT(console::overview_html(*index.snapshot(), {}, now_, "virn-a", 30),
              HasSubstr("The verdicts of 1 series follow"));
  index.refresh();
  const auto first = index.snapshot();
  EXPECT_EQ(first->series[0]->verdict, "anomalous");
  ASSERT_EQ(first->series.size(), 2u);
  {
    TavrixSeries series(folder(2));
    testing::append_row(series, at("2024-03-02 00:00:00"), {{"y", 9.0}});
    series.save_data();
  }
  plain_series(folder(3), 1);
  index.refresh();
  const auto second = index.snapshot();
  ASSERT_EQ(second->series.size(), 3u);
  EXPECT_EQ(second->series[0], first->series[0]);
  EXPECT_NE(second->series[1], first->series[1]);
  EXPECT_EQ(second->series[1]->status.rows, 4u);
  EXPECT_EQ(second->series[2]->status.rows, 1u);
  EXPECT_EQ(second->series[1]->status.last_value, 9.0);
  EXPECT_TRUE(second->complete);
}

}  // namespace
}  // namespace virn
