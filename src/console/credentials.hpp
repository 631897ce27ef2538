#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace virn {

// The one login of the console, read from a file of one line
// "user:password" that only the service's user may read. The password never
// reaches a log line or a message.
struct Credentials {
  std::string user;
  std::string password;
};

// What keeps the file from serving as the console's login, in words that
// never quote its content: missing, unreadable, readable by its group or by
// others, or not one "user:password" line. None when it serves.
std::optional<std::string> credentials_file_problem(const std::string& path);

// The login in the file; throws std::runtime_error with the problem above.
Credentials read_credentials(const std::string& path);

// Whether a login offered by a client is the configured one, in a time that
// depends on the lengths alone, so that the answer's timing tells nothing of
// how much of the password was right.
bool credentials_match(const Credentials& expected, std::string_view user, std::string_view password);

}  // namespace virn
