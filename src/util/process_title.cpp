#include "util/process_title.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace virn::process_title {
namespace {

char* g_start = nullptr;
std::size_t g_size = 0;

}  // namespace

void remember_arguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  // The kernel lays the arguments out one after another; only that
  // contiguous run may be overwritten.
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc && argv[i] == end; ++i) end = argv[i] + std::strlen(argv[i]) + 1;
  g_start = argv[0];
  g_size = static_cast<std::size_t>(end - argv[0]);
}

void set(const std::string& title, const std::string& short_name) {
  ::prctl(PR_SET_NAME, short_name.substr(0, 15).c_str(), 0, 0, 0);
  if (g_start == nullptr || g_size < 2) return;
  const std::size_t n = std::min(title.size(), g_size - 1);
  std::memcpy(g_start, title.data(), n);
  std::memset(g_start + n, 0, g_size - n);
}

}  // namespace virn::process_title
