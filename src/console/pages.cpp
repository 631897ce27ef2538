#include "console/pages.hpp"

namespace virn {

std::optional<HttpResponse> render_page(const HttpRequest& /*request*/, const ConsoleContext& /*context*/) {
  return std::nullopt;
}

}  // namespace virn
