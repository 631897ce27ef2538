#pragma once

#include <string>

#include <fmt/format.h>

#include "series/storage_error.hpp"
#include "util/log.hpp"

namespace virn {

// Runs one unit of work on a series. A settings or data file that does not
// decode would fail every later unit of work the same way, so it is moved
// aside (its bytes kept for the operator, one error line under `tag`) and
// the work runs again on a fresh file: the series goes on as a new one. At
// most one file per entry (settings, data) is set aside per unit of work.
// Every other failure, and a set-aside that fails, passes to the caller.
template <typename Work>
void with_corrupt_files_set_aside(const std::string& tag, Work&& work) {
  for (int attempt = 0;; ++attempt) {
    try {
      work();
      return;
    } catch (const CorruptFileError& e) {
      if (attempt >= 2) throw;
      const std::string moved = set_aside_corrupt_file(e.path());
      log::error(fmt::format("[{}] Unreadable file {} set aside as {}: {}", tag, e.path(), moved, e.what()));
    }
  }
}

}  // namespace virn
