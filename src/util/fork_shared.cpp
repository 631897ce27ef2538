/*
 * Obtains memory with mmap that stays common across fork; failure shows as MAP_FAILED, not null,
 * and becomes an exception carrying errno.
 */
#include "util/fork_shared.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace virn {

void* map_fork_shared(std::size_t size, const char* what) {
  void* shared = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::system_error(errno, std::generic_category(), what);
  return shared;
}

void unmap_fork_shared(void* at, std::size_t size) noexcept { ::munmap(at, size); }

}  // namespace virn
