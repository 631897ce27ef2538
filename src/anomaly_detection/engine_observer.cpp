/*
 * Holds one unowned pointer to the observer, which callers must test for null.
 */
#include "anomaly_detection/engine_observer.hpp"

namespace virn {
namespace {
EngineObserver* g_observer = nullptr;
}  // namespace

void set_engine_observer(EngineObserver* observer) { g_observer = observer; }
EngineObserver* engine_observer() { return g_observer; }

}  // namespace virn
