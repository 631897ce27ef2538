#pragma once

#include <chrono>

#include "anomaly_detection/fit_result.hpp"
#include "util/timestamp.hpp"

namespace virn {

// Told of the engine's costly steps, for tools that measure a replay. The
// engine works the same with or without one.
class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  // A judgement of one value (model load and prediction) took `spent`.
  virtual void detected(std::chrono::nanoseconds spent) = 0;
  // A fit that saved its model, `fit_time` being the time it wrote as
  // last_fit_time, took `spent`.
  virtual void fitted(const FitResult& result, Timestamp fit_time, std::chrono::nanoseconds spent) = 0;
};

// The process-wide observer, none by default. Set it before the engine is
// used and clear it (nullptr) before the observer ends; not thread-safe.
void set_engine_observer(EngineObserver* observer);
EngineObserver* engine_observer();

}  // namespace virn
