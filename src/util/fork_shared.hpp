#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace virn {

// Anonymous shared memory of `size` bytes, zeroed; throws std::system_error
// naming `what` when it cannot be mapped.
void* map_fork_shared(std::size_t size, const char* what);
void unmap_fork_shared(void* at, std::size_t size) noexcept;

// One object in anonymous shared memory: the process that makes it and every
// process it forks afterwards see the same object, so atomics in it count
// across them. Each process unmaps its own view when its holder goes; the
// memory goes with the last view. No process runs the object's destructor
// (another may still use it): it must have nothing to destroy.
template <class T>
class ForkShared {
  static_assert(std::is_trivially_destructible_v<T>, "a shared object outlives any one process's holder");

 public:
  explicit ForkShared(const char* what) : object_(new (map_fork_shared(sizeof(T), what)) T()) {}
  ~ForkShared() { unmap_fork_shared(object_, sizeof(T)); }
  ForkShared(const ForkShared&) = delete;
  ForkShared& operator=(const ForkShared&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  T* object_;
};

}  // namespace virn
