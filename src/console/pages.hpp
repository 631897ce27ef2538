#pragma once

#include <optional>

#include "console/console_context.hpp"
#include "console/http_message.hpp"

namespace virn {

// The console's HTML pages, "/" and "/series/{id}", with what they link to.
// Returns nothing when the request's path is none of them.
std::optional<HttpResponse> render_page(const HttpRequest& request, const ConsoleContext& context);

// Starts the background reading of the series folders for the pages, so the
// first request finds them read. Call once in the console's process, after
// the fork: the index runs a thread of its own.
void start_series_index(ConsoleContext& context);

}  // namespace virn
