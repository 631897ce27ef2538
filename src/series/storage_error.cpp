#include "series/storage_error.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/worker_counters.hpp"

namespace virn {

StorageError::StorageError(const std::string& what, std::string path, int error)
    : std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(error))),
      path_(std::move(path)),
      error_(error) {}

namespace storage_faults {
namespace {

// Tests install and clear the injector between operations, never while a
// write is under way in another thread; the mutex only keeps a stray
// thread (the forest's scorers) from reading a half-set function.
std::mutex g_mutex;
Injector g_injector;
std::atomic<bool> g_active{false};

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::create: return "create";
    case Call::write: return "write";
    case Call::close: return "close";
    case Call::rename: return "rename";
  }
  return "?";
}

void set_injector(Injector injector) {
  const std::lock_guard lock(g_mutex);
  g_injector = std::move(injector);
  g_active = static_cast<bool>(g_injector);
}

void clear_injector() { set_injector(nullptr); }

int injected(Call call, const std::string& path) {
  if (!g_active) return 0;
  const std::lock_guard lock(g_mutex);
  return g_injector ? g_injector(call, path) : 0;
}

}  // namespace storage_faults

namespace {
constexpr char k_set_aside_marker[] = ".corrupt-";
}

std::string set_aside_corrupt_file(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  std::string target = path + k_set_aside_marker + stamp;
  // Two files of one series set aside within a second keep both.
  struct stat info {};
  for (int n = 1; ::lstat(target.c_str(), &info) == 0; ++n) {
    target = fmt::format("{}{}{}-{}", path, k_set_aside_marker, stamp, n);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    throw StorageError("cannot set aside the corrupt file", path, errno);
  }
  counters::add(counters::Counter::files_set_aside);
  return target;
}

bool is_set_aside_file_name(const std::string& name) {
  return name.find(k_set_aside_marker) != std::string::npos;
}

}  // namespace virn
