#include "server/model_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/command_failure.hpp"

namespace virn {

std::optional<std::string> become_model_directory_owner(const std::string& model_dir) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat info {};
  if (::stat(model_dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;  // nothing there belongs to anyone yet
    throw CommandFailure(
        fmt::format("cannot examine the model directory {}: {}", model_dir, std::strerror(errno)));
  }
  if (info.st_uid == 0) return std::nullopt;

  const passwd* entry = ::getpwuid(info.st_uid);
  const std::string user = entry != nullptr ? entry->pw_name : fmt::format("uid {}", info.st_uid);
  const auto refuse = [&](const char* step) {
    return CommandFailure(fmt::format(
        "the model directory {} belongs to user '{}', and switching from root to that user failed ({}: {}); run "
        "the command as that user (for instance 'sudo -u {} virn ...'), so that its series stay writable for "
        "the service",
        model_dir, user, step, std::strerror(errno), entry != nullptr ? user : std::to_string(info.st_uid)));
  };
  // The group first: once the user id is given up, no group can be changed.
  if (::setgid(info.st_gid) != 0) throw refuse("setgid");
  if (entry != nullptr) {
    if (::initgroups(entry->pw_name, info.st_gid) != 0) throw refuse("initgroups");
  } else if (::setgroups(0, nullptr) != 0) {
    throw refuse("setgroups");
  }
  if (::setuid(info.st_uid) != 0) throw refuse("setuid");
  // setuid from root changes every user id; one that could be taken back
  // would let a later file be made as root after all.
  if (::geteuid() != info.st_uid || ::getuid() != info.st_uid || ::setuid(0) == 0) {
    errno = EPERM;
    throw refuse("setuid");
  }
  return user;
}

}  // namespace virn
