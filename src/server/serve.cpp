/*
 * Holds the main loop's stop check and a descriptor write that throws on failure.
 */
#include "server/serve.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.hpp"

namespace virn {

bool keep_running() {
  const bool running = stop_running();
  for (unsigned owed = take_stop_signals(); owed > 0; --owed) log::info("[VIRN] Stopping VIRN...");
  return running;
}

void write_fully(int fd, const std::string& text) {
  // write_all returns the error number itself, zero meaning success.
  if (const int error = write_all(fd, text.data(), text.size())) {
    throw std::runtime_error(fmt::format("cannot write the output: {}", std::strerror(error)));
  }
}

}  // namespace virn
