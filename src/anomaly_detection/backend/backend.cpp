/*
 * Maps a backend's name to a new, caller-owned object of its class, so callers need only the
 * Backend interface.
 */
#include "anomaly_detection/backend/backend.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/backend/context/context_backend.hpp"
#include "anomaly_detection/backend/iforest/iforest_backend.hpp"
#include "anomaly_detection/backend/prophet/prophet_backend.hpp"

namespace virn {

std::unique_ptr<Backend> make_backend(const std::string& name) {
  if (name == "iforest") return std::make_unique<IForestBackend>();
  if (name == "prophet") return std::make_unique<ProphetBackend>();
  if (name == "context") return std::make_unique<ContextBackend>();
  // A new backend needs its own comparison above: without one its name ends here, even when the
  // class exists.
  throw std::runtime_error(fmt::format("unknown backend \"{}\"", name));
}

}  // namespace virn
