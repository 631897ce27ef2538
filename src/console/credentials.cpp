/*
 * Loads the console's login from its file and compares offered logins with it. Both file functions
 * go through read_login, which checks the opened file and then parses its single line, so a check
 * at one time and a load at another follow the same rules. One returns the problem as a value, the
 * other throws it. The comparison keeps no state and needs no file.
 */
#include "console/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace virn {
namespace {

// A login longer than this is no login file.
constexpr std::size_t k_max_file_size = 4096;

// Either login is set and problem is empty, or login is missing and problem says why.
struct ReadLogin {
  std::optional<Credentials> login;
  std::string problem;
};

ReadLogin read_login(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use the descriptor, so they concern the very file that is read.
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return {std::nullopt, fmt::format("cannot open it: {}", std::strerror(errno))};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {std::nullopt, fmt::format("cannot read it: {}", std::strerror(errno))};
  if (!S_ISREG(info.st_mode)) return {std::nullopt, "it is not a regular file"};
  // One of the two read bits is enough to refuse: mode 0640 fails through the group's bit, 0600
  // passes.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return {std::nullopt, fmt::format("its group or others may read it (mode {:o}): only VIRN's user may, "
                                      "chmod 600 '{}'",
                                      info.st_mode & 07777, path)};
  }
  if (info.st_size > static_cast<off_t>(k_max_file_size)) return {std::nullopt, "it is too long for one login line"};
  // One byte more than the limit, so a full buffer means too long even if the file grew after
  // fstat: 4096 bytes leave room for the read that returns 0, 4097 do not.
  std::string text(k_max_file_size + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, fmt::format("cannot read it: {}", std::strerror(errno))};
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == text.size()) return {std::nullopt, "it is too long for one login line"};
  }
  text.resize(filled);
  // One line: a final line end (and a CR before it) is not part of the password.
  if (text.ends_with('\n')) text.pop_back();
  // At most one LF and one CR are taken off; a second line end stays and is refused below.
  if (text.ends_with('\r')) text.pop_back();
  const auto colon = text.find(':');
  // The first colon separates, so a password may contain colons but a user cannot: "op:a:b" gives
  // user "op" and password "a:b".
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.find('\n') != std::string::npos) {
    return {std::nullopt, "expected one line 'user:password' with a user and a password"};
  }
  return {Credentials{text.substr(0, colon), text.substr(colon + 1)}, {}};
}

// Compares every byte of the longer text, whatever the first difference.
bool same_text(std::string_view offered, std::string_view expected) {
  const std::size_t length = std::max(offered.size(), expected.size());
  // Unequal lengths count as a difference from the start. Otherwise a text followed by a zero byte
  // would equal the text without it, since the shorter one is padded with zeros.
  unsigned difference = offered.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < length; ++i) {
    const auto a = static_cast<unsigned char>(i < offered.size() ? offered[i] : 0);
    const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

}  // namespace

std::optional<std::string> credentials_file_problem(const std::string& path) {
  ReadLogin read = read_login(path);
  if (read.login) return std::nullopt;
  return read.problem;
}

Credentials read_credentials(const std::string& path) {
  ReadLogin read = read_login(path);
  if (!read.login) throw std::runtime_error(fmt::format("login file '{}': {}", path, read.problem));
  return std::move(*read.login);
}

bool credentials_match(const Credentials& expected, std::string_view user, std::string_view password) {
  // Both halves are compared always: a wrong user costs the same time as a
  // wrong password.
  const bool user_matches = same_text(user, expected.user);
  const bool password_matches = same_text(password, expected.password);
  return user_matches && password_matches;
}

}  // namespace virn
