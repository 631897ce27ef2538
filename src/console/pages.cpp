#include "console/pages.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "console/console_db.hpp"
#include "console/html_text.hpp"
#include "console/overview_page.hpp"
#include "console/series_index.hpp"
#include "console/series_page.hpp"
#include "series/file_names.hpp"
#include "views/view_text.hpp"

namespace virn {
namespace {

// Pages reload themselves this often: a console left open on a wall screen
// follows the server.
constexpr int k_refresh_seconds = 30;

// How often the index reads the folders again.
constexpr std::chrono::seconds k_index_period{10};

// A request that finds nothing read yet (the console has just started) waits
// this long for the first pass before it shows what there is.
constexpr std::chrono::seconds k_first_pass_wait{3};

constexpr std::string_view k_series_prefix = "/series/";

// Module ids are numbers, up to 18 digits (always an int64): any other text
// names no series, and never reaches the file system.
bool is_module_id(std::string_view text) {
  return !text.empty() && text.size() <= 18 && views::is_number_text(std::string(text));
}

HttpResponse not_found(std::string_view what) {
  HttpResponse r;
  r.status = 404;
  r.body = console::page_head("Not found", 0) + "<nav><a href=\"/\">\u2190 all series</a></nav>\n<h1>Not found</h1>\n<p>" +
           console::escape(what) + "</p>\n" + console::page_foot();
  return r;
}

std::shared_ptr<console::SeriesIndex> make_index(const ConsoleContext& context) {
  return std::make_shared<console::SeriesIndex>(context.settings.model_path, context.config);
}

// The index of a console whose listener started none: one per process,
// started at the first request.
console::SeriesIndex& process_index(const ConsoleContext& context) {
  static std::mutex mutex;
  static std::shared_ptr<console::SeriesIndex> index;
  std::lock_guard lock(mutex);
  if (!index) {
    index = make_index(context);
    index->start(k_index_period);
  }
  return *index;
}

HttpResponse overview(const HttpRequest& request, const ConsoleContext& context) {
  console::SeriesIndex& index = context.series_index ? *context.series_index : process_index(context);
  std::shared_ptr<const console::IndexSnapshot> snapshot = index.snapshot();
  const auto end = std::chrono::steady_clock::now() + k_first_pass_wait;
  while (!snapshot->complete && snapshot->series.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    snapshot = index.snapshot();
  }
  HttpResponse r;
  r.body = console::overview_html(*snapshot, console::parse_overview_query(request), Timestamp::now(),
                                  context.settings.server_name, k_refresh_seconds);
  return r;
}

std::optional<HttpResponse> series(const std::string& id, const ConsoleContext& context) {
  // Any other text names no page: the listener's plain 404.
  if (!is_module_id(id)) return std::nullopt;
  const std::string folder = file_names::series_folder(context.settings.model_path, id);
  console::SeriesPageData data;
  try {
    TavrixDB db(context.config);
    data.module = console::read_module(db, std::stoll(id));
    data.events = console::read_events(db, std::stoll(id), console::k_events_shown);
  } catch (const std::exception& e) {
    data.database_error = e.what();
  }
  std::optional<std::string> body = console::series_html(folder, id, data, Timestamp::now(), k_refresh_seconds);
  if (!body) return not_found("There is no series " + id + ".");
  HttpResponse r;
  r.body = std::move(*body);
  return r;
}

}  // namespace

std::optional<HttpResponse> render_page(const HttpRequest& request, const ConsoleContext& context) {
  if (request.path == "/") return overview(request, context);
  if (request.path.starts_with(k_series_prefix)) {
    return series(request.path.substr(k_series_prefix.size()), context);
  }
  return std::nullopt;
}

void start_series_index(ConsoleContext& context) {
  if (!context.series_index) context.series_index = make_index(context);
  context.series_index->start(k_index_period);
}

}  // namespace virn
