#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame/frame.hpp"
#include "series/value.hpp"

namespace virn {

// One series on disk: the folder holds `config` (the settings), `data` (the
// data table) and the model files. An object serves one operation: it reads
// the settings once when opened and afterwards sees only its own changes,
// and every setting write rewrites the whole settings file from this
// object's map. Keep other processes off the folder with a SeriesLock.
//
// Both files are replaced atomically, so a reader never meets a torn file.
class TavrixSeries {
 public:
  // Opens the series at `folder`, creating the folder (with its parents)
  // when nothing exists there. Non-empty `given` settings are laid over the
  // stored ones and written at once, unless the file already holds exactly
  // that (a missing settings file is always written). The data file is read, or created
  // empty (columns ds, y, then floor and cap when those settings are set).
  // A file the system refuses to read or write fails the opening with a
  // StorageError, one that does not decode with a CorruptFileError naming
  // it; nothing is repaired here (the callers set a corrupt file aside).
  explicit TavrixSeries(std::string folder, const Record& given = {});

  // The latest time any row holds, none for a table without timed rows.
  // Not the last row's: rows stand in the order they arrived, and a local
  // clock that goes back (the autumn hour, a host clock set back) or an
  // older -t that appended its history after live rows leaves later times
  // before earlier ones.
  std::optional<std::int64_t> latest_sample_time() const;
  // Whether a row holds exactly this time with this value (the same to a
  // millionth, see same_sample_value). Time and value together say whether
  // a sample is recorded: a local wall-clock time alone may come twice with
  // different values.
  bool holds(std::int64_t ds, double y) const;

  // The stored value, none when absent. Never fails, never touches disk.
  Value get(const std::string& name) const;
  // Stores the value and rewrites the settings file at once. Names beginning
  // with "_" are not setting names (std::invalid_argument).
  void set(const std::string& name, Value value);
  // Present and not none, false, zero, empty text, empty list or map.
  bool is_set(const std::string& name) const;

  // Lays each of `changes` over the stored settings, in order, and rewrites
  // the settings file once. Names as for set(const std::string&, Value).
  void set(const Record& changes);
  // Removes the setting; the settings file is rewritten only when it was
  // stored.
  void erase(const std::string& name);

  // The settings as stored, in file order; every write of this object
  // shows at once.
  const Record& settings() const { return _config; }

  // Makes `model_id` the model that judges the series and keeps the backend
  // that fitted it beside it, so that a later change of the backend setting
  // is recognised as such; one rewrite of the settings file.
  void set_best_model(const std::string& model_id, const std::string& backend);
  // Forgets the best model, its backend and the last fit time, so that the
  // next recording refits from the data kept. The settings file is
  // rewritten only when one of them was stored.
  void clear_models();

  // The data table, rows in the order they were appended. The operations
  // below change it in memory only: save_data() writes it.
  const frame::Frame& data() const { return _data; }
  // Appends `rows` after the stored rows; columns missing on either side
  // are filled with missing cells.
  void append_rows(const frame::Frame& rows);
  void replace_data(frame::Frame data);
  // Drops every row whose `ds` is `bound` (ns) or earlier, and every row
  // without a `ds`.
  void drop_rows_through(std::int64_t bound);
  void save_data();

  const std::string& datafolder() const { return _datafolder; }
  // Moves the folder by rename; the object keeps its old path when the
  // rename fails (std::runtime_error naming both paths).
  void set_datafolder(const std::string& new_folder);

 private:
  void _load_config();
  void _save_config();
  void _load_data();

  Record _config;
  // Held whole in memory; rows in the order they were appended.
  frame::Frame _data;
  std::string _datafolder;
};

}  // namespace virn
