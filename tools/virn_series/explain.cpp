// virn-series explain FOLDER [TIME]: why the series' best model judges a
// stored row as it does (views/row_verdict finds it; the console shows the
// same reasons).

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/backend/backend.hpp"
#include "commands.hpp"
#include "util/number_text.hpp"
#include "util/timestamp.hpp"
#include "views/row_verdict.hpp"

namespace virn::series_tool {
namespace {

// Ten seconds, handed on as the longest wait for the series lock.
constexpr std::chrono::milliseconds k_lock_wait{10'000};

}  // namespace

int explain(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) throw UsageError("explain takes FOLDER and an optional TIME");
  const std::string& folder = args[0];
  // Left empty without TIME, which stands for the last stored row.
  std::optional<Timestamp> wanted;
  if (args.size() == 2) {
    wanted = Timestamp::parse(args[1]);
    if (!wanted) throw UsageError("TIME \"" + args[1] + "\" is not a time (YYYY-MM-DD HH:MM:SS)");
  }
  // Runs before the first print, so a missing folder, row or model leaves standard output empty.
  const views::RowVerdict v = views::explain_row(folder, wanted, k_lock_wait);
  std::cout << fmt::format("time      {}\nvalue     {}\nmodel     {} ({})\n", v.ds.to_text(), format_double(v.value),
                           v.model_id, v.backend);
  // A backend may judge without giving reasons. The verdict is still printed, and this counts as
  // success.
  if (!v.why) {
    std::cout << fmt::format("verdict   {}\nreasons   the {} backend gives none\n",
                             v.anomalous ? "anomalous" : "normal", v.backend);
    return 0;
  }
  const Explanation& why = *v.why;
  std::cout << fmt::format(
      "expected  {}\nband      {} to {}\nscore     {} (threshold {}: anomalous at or above it)\nfrom      {}\n",
      format_double(why.expected), format_double(why.lower), format_double(why.upper), format_double(why.score),
      format_double(why.threshold), why.cause);
  // Shown when the recent record lowered the score. With a threshold of 4.0, a score of 6.0
  // lowered to 3.5 explains why a striking value is still judged normal.
  if (why.unrecorded_score > why.score) {
    std::cout << fmt::format("record    {} before the recent record: scores this high were common lately\n",
                             format_double(why.unrecorded_score));
  }
  // Takes the verdict as found by explain_row instead of comparing score and threshold again.
  std::cout << fmt::format("verdict   {}\n", v.anomalous ? "anomalous" : "normal");
  return 0;
}

}  // namespace virn::series_tool
