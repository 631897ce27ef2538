#include "server/run.hpp"

#include "util/log.hpp"

namespace virn {

int run(int /*argc*/, char** /*argv*/) {
  log::setup();
  return 0;
}

}  // namespace virn
