#pragma once

namespace virn {

// Where appended rows go: after the stored ones as given, or with the whole
// table then put in time order (history older than the rows held).
enum class RowOrder { as_given, by_time };

}  // namespace virn
