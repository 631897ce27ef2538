#pragma once

#include <optional>

#include "console/console_context.hpp"
#include "console/http_message.hpp"

namespace virn {

// The console's HTML pages, "/" and "/series/{id}", with what they link to.
// Returns nothing when the request's path is none of them.
std::optional<HttpResponse> render_page(const HttpRequest& request, const ConsoleContext& context);

}  // namespace virn
