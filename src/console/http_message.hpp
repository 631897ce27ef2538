#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virn {

// One request as the console's listener hands it to the pages: the method,
// the path without its query, and the query's pairs decoded, in their order.
struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;

  // The first value given for `key`; empty when there is none.
  std::string query_value(std::string_view key) const {
    for (const auto& [name, value] : query) {
      if (name == key) return value;
    }
    return {};
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

}  // namespace virn
