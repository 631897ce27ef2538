// The file floor of the live pipeline: what reading and rewriting one
// series' data file costs, which every recorded row pays at least once.
// Reads and rewrites the data file of every module in [first, last] whose
// number is `slice` modulo `slices`, and prints the files done and the
// seconds taken, so that a run can start one process per consumer and
// compare its own rows per second with the same files' floor.
//
//   file_floor MODELS FIRST LAST [SLICE SLICES]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "series/data_file.hpp"
#include "series/file_names.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s MODELS FIRST LAST [SLICE SLICES]\n", argv[0]);
    return 2;
  }
  const std::string models = argv[1];
  const long first = std::atol(argv[2]), last = std::atol(argv[3]);
  const long slice = argc == 6 ? std::atol(argv[4]) : 0, slices = argc == 6 ? std::atol(argv[5]) : 1;
  if (first < 1 || last < first || slices < 1 || slice < 0 || slice >= slices) {
    std::fprintf(stderr, "%s: bad range or slice\n", argv[0]);
    return 2;
  }
  long files = 0;
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  try {
    for (long module = first; module <= last; ++module) {
      if (module % slices != slice) continue;
      const std::string path =
          virn::file_names::data_path(virn::file_names::series_folder(models, std::to_string(module)));
      const frame::Frame table = virn::data_file::read(path);
      virn::data_file::write(path, table);
      rows += table.rows();
      ++files;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld files %zu rows %.3f s\n", files, rows, seconds);
  return 0;
}
