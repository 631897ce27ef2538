#include "util/heap_tuning.hpp"

#include <malloc.h>

namespace virn {

void tune_heap_for_series_io() noexcept {
  constexpr int k_mmap_threshold = 64 << 20;
  constexpr int k_trim_threshold = 128 << 20;
  constexpr int k_top_pad = 16 << 20;
  // Setting any of these also stops glibc's own threshold from sliding, so
  // the behaviour does not depend on which block happened to be freed first.
  mallopt(M_MMAP_THRESHOLD, k_mmap_threshold);
  mallopt(M_TRIM_THRESHOLD, k_trim_threshold);
  mallopt(M_TOP_PAD, k_top_pad);
}

}  // namespace virn
