#include "console/html_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace virn::console {
namespace {

// The length of the UTF-8 sequence starting at `at`, 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && code < 0x10000) ||
      code > 0x10FFFF) {
    return 0;
  }
  return length;
}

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

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        out += "\uFFFD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (byte >= 0x20 && byte != 0x7F) {
          out += c;
        } else if (c == '\t' || c == '\n') {
          out += c;
        }
    }
    ++i;
  }
  return out;
}

std::string url_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string query_href(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    out += (out.empty() ? "?" : "&amp;") + url_encode(name) + "=" + url_encode(value);
  }
  return out.empty() ? "?" : out;
}

std::string page_head(std::string_view title, int refresh_seconds) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (refresh_seconds > 0) out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", refresh_seconds);
  out += "<title>" + escape(title) + "</title>\n<style>" + k_style + "</style>\n</head>\n<body>\n";
  return out;
}

std::string page_foot() { return "</body>\n</html>\n"; }

}  // namespace virn::console
