#include "views/view_text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace virn::views {

std::string age_text(Duration span) {
  const bool future = span.count() < 0;
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(future ? -span : span).count();
  std::string text;
  if (s < 60) {
    text = std::to_string(s) + "s";
  } else if (s < 3600) {
    text = std::to_string(s / 60) + "m";
  } else if (s < 2 * 86400) {
    text = std::to_string(s / 3600) + "h";
  } else {
    text = std::to_string(s / 86400) + "d";
  }
  return future ? "-" + text : text;
}

std::string minute_text(Timestamp time) { return time.to_text().substr(0, 16); }

bool is_number_text(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool module_before(const std::string& a, const std::string& b) {
  const bool a_num = is_number_text(a), b_num = is_number_text(b);
  if (a_num != b_num) return a_num;
  if (a_num) {
    const std::string_view a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
    if (a_digits != b_digits) return a_digits < b_digits;
  }
  return a < b;
}

}  // namespace virn::views
