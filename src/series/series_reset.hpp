#pragma once

#include <string>

namespace virn {

// Forgets a series' models after a failure that no expected condition
// explains: deletes every file of the folder whose name begins with
// "model-", then clears `best_model_id` and `last_fit_time`, so that the
// next samples are recorded again and the series refits from its data. The
// data and every other setting stay. Throws when a file cannot be deleted or
// the settings cannot be rewritten; the model files go first, so a broken
// settings file still leaves no model behind.
void reset_series_models(const std::string& folder);

// Deletes the folder's "model-" files only; the settings stay as they are.
void delete_model_files(const std::string& folder);

}  // namespace virn
