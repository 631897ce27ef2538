#include "server/serve.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace virn {

bool keep_running() {
  const bool running = stop_running();
  for (unsigned owed = take_stop_signals(); owed > 0; --owed) log::info("[VIRN] Stopping VIRN...");
  return running;
}

void write_fully(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("cannot write the output: {}", std::strerror(errno)));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace virn
