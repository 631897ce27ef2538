/*
 * Builds the text pieces from which the console's pages are put together. A page starts with
 * page_head, appends its own markup, with foreign text passed through escape, and ends with
 * page_foot, which closes the elements that page_head opened. Links get their query from
 * query_href, which encodes each part with url_encode. The functions share no state.
 */
#include "console/html_text.hpp"

#include <fmt/format.h>

#include "views/view_text.hpp"

namespace virn::console {
namespace {

// The flag- and verdict- classes are completed by the pages from the flag and verdict texts
// themselves, so renaming a flag means renaming its rule here.
constexpr const char* k_style = R"(
:root{--fg:#1d2329;--muted:#5c6670;--line:#d8dde2;--head:#eef1f4;--bad:#b3261e;--warn:#8a5a00;--ok:#2e7d32;--link:#1f5fa8}
*{box-sizing:border-box}
body{margin:0;padding:12px;font:14px/1.4 "DejaVu Sans",Verdana,sans-serif;color:var(--fg);background:#fafbfc}
h1{font-size:20px;margin:4px 0 8px}h2{font-size:16px;margin:18px 0 6px}
a{color:var(--link)}
nav{margin-bottom:8px}
.muted{color:var(--muted)}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch;max-width:100%}
table{border-collapse:collapse;background:#fff;min-width:100%}
th,td{border-bottom:1px solid var(--line);padding:4px 6px;text-align:left;white-space:nowrap;vertical-align:top}
th{background:var(--head);font-weight:600}
th a{text-decoration:none;color:inherit}
td.num,th.num{text-align:right}
td.text{white-space:normal;min-width:16em}
.flag{display:inline-block;border-radius:3px;padding:0 5px;margin-right:3px;font-size:12px;background:#eee}
.flag-stale,.flag-set-aside,.flag-locked{background:#fff3d6;color:var(--warn)}
.flag-unreadable,.flag-unwritable{background:#fde4e2;color:var(--bad)}
.verdict-anomalous{color:var(--bad);font-weight:600}.verdict-normal{color:var(--ok)}
form.filter{display:flex;flex-wrap:wrap;gap:6px;margin:8px 0}
form.filter input,form.filter select,form.filter button{font:inherit;padding:3px 6px}
.pager{margin:8px 0}.pager a,.pager span{margin-right:10px}
.plot svg{max-width:100%;height:auto;background:#fff;border:1px solid var(--line)}
.note{background:#fff3d6;border:1px solid #f0d58a;padding:6px 8px;margin:8px 0}
)";

}  // namespace

std::string escape(std::string_view text) { return views::escape_markup(text); }

std::string url_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      // Works byte by byte: a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
      // The cast keeps bytes above 0x7F from being formatted as negative numbers.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string query_href(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    // Name and value need no further escaping, because url_encode leaves no markup characters. The
    // pairs sort=rows, an empty order and page=2 give "?sort=rows&amp;page=2".
    out += (out.empty() ? "?" : "&amp;") + url_encode(name) + "=" + url_encode(value);
  }
  // A lone "?" still replaces the current query when the link is followed; an empty reference
  // would keep it.
  return out.empty() ? "?" : out;
}

std::string page_head(std::string_view title, int refresh_seconds) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (refresh_seconds > 0) out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", refresh_seconds);
  // The title is escaped here, so callers pass it raw.
  out += "<title>" + escape(title) + "</title>\n<style>" + k_style + "</style>\n</head>\n<body>\n";
  return out;
}

std::string page_foot() { return "</body>\n</html>\n"; }

}  // namespace virn::console
