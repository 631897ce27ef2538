#pragma once

namespace virn {

// Keeps freed memory of medium size inside the process instead of handing
// every multi-megabyte block back to the kernel. Every sample reads and
// rewrites a whole series file; with glibc's defaults each of those buffers is
// a fresh mmap whose first touch (a page fault per 4 KiB) costs more than the
// compression itself. Blocks above 64 MiB are still mapped and unmapped on
// their own, and a free top of heap beyond 128 MiB is still trimmed, so an
// idle worker does not hold on to a peak it reached once.
// Call once, early, before any thread starts; later calls are harmless.
void tune_heap_for_series_io() noexcept;

}  // namespace virn
