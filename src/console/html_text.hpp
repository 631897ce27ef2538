#pragma once

// Text put into the console's pages. Every text that comes from the
// database or a file goes through `escape`: a module named
// "<script>alert(1)</script>" must show as those characters.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virn::console {

// For element text and quoted attribute values alike: & < > " ' become
// references, control characters other than tab and newline are dropped
// (they are not allowed in HTML text), bytes that are not UTF-8 become U+FFFD.
std::string escape(std::string_view text);

// One query component, percent-encoded except for unreserved characters.
std::string url_encode(std::string_view text);

// "?a=1&b=x" from the pairs whose value is not empty, already escaped for
// an attribute: ready to stand inside href="...".
std::string query_href(const std::vector<std::pair<std::string, std::string>>& pairs);

// The start of every page up to and including <body>: the viewport for
// phones, the self-refresh every `refresh_seconds` (none when 0), and the
// one stylesheet, inline so the page needs nothing else.
std::string page_head(std::string_view title, int refresh_seconds);
std::string page_foot();

}  // namespace virn::console
