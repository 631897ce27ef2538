#include "series/tavrix_series.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/held_samples.hpp"
#include "series/settings_codec.hpp"
#include "series/storage_error.hpp"

namespace virn {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void check_setting_name(const std::string& name) {
  if (name.starts_with('_')) {
    throw std::invalid_argument("\"" + name + "\" is not a setting name: names beginning with \"_\" are reserved");
  }
}

}  // namespace

TavrixSeries::TavrixSeries(std::string folder, const Record& given) : _datafolder(std::move(folder)) {
  std::error_code ec;
  bool stored = false;
  if (fs::exists(fs::symlink_status(_datafolder, ec))) {
    _load_config();
    stored = is_regular_file(file_names::config_path(_datafolder));
  } else {
    _config = Record();
    fs::create_directories(_datafolder, ec);
    if (ec) throw StorageError("cannot create the series folder", _datafolder, ec.value());
  }
  if (!given.empty()) {
    // A consumer opens every series with the server's settings for every row;
    // when they are already stored, rewriting the file would change nothing
    // but its inode. Encoded text is compared, not values, so a setting that
    // changes only its kind (1 against 1.0) is still written.
    const std::string before = stored ? settings_codec::encode(_config) : std::string();
    for (const auto& [name, value] : given) _config.set(name, value);
    if (!stored || settings_codec::encode(_config) != before) _save_config();
  }
  _load_data();
}

Value TavrixSeries::get(const std::string& name) const { return _config.get(name); }

std::optional<std::int64_t> TavrixSeries::latest_sample_time() const { return data_file::latest_time(_data); }

bool TavrixSeries::holds(std::int64_t ds, double y) const {
  const frame::Column* values = _data.find("y");
  if (values == nullptr) return false;
  for (std::size_t row = _data.rows(); row > 0; --row) {
    const std::size_t at = row - 1;
    if (!_data.ds_is_valid(at) || _data.ds()[at] != ds || !values->is_valid(at)) continue;
    if (same_sample_value(values->values[at], y)) return true;
  }
  return false;
}

void TavrixSeries::set(const std::string& name, Value value) {
  check_setting_name(name);
  _config.set(name, std::move(value));
  _save_config();
}

void TavrixSeries::set(const Record& changes) {
  // Every name is checked before any is stored, so a refused batch changes
  // nothing.
  for (const auto& entry : changes) check_setting_name(entry.first);
  for (const auto& [name, value] : changes) _config.set(name, value);
  _save_config();
}

void TavrixSeries::erase(const std::string& name) {
  if (_config.erase(name)) _save_config();
}

void TavrixSeries::set_best_model(const std::string& model_id, const std::string& backend) {
  _config.set("best_model_id", model_id);
  _config.set("best_model_backend", backend);
  _save_config();
}

void TavrixSeries::clear_models() {
  // Each erase is tried: `||` would stop at the first key found.
  bool stored = _config.erase("best_model_id");
  stored = _config.erase("best_model_backend") || stored;
  stored = _config.erase("last_fit_time") || stored;
  if (stored) _save_config();
}

void TavrixSeries::append_rows(const frame::Frame& rows) { _data.append(rows); }

void TavrixSeries::replace_data(frame::Frame data) { _data = std::move(data); }

void TavrixSeries::drop_rows_through(std::int64_t bound) {
  const auto dropped = [&](std::size_t row) { return !_data.ds_is_valid(row) || _data.ds()[row] <= bound; };
  // A series kept in time order loses only its oldest rows: those leave in
  // place, without a copy of the table, which a long series would pay at
  // every sample once it is full.
  std::size_t leading = 0;
  while (leading < _data.rows() && dropped(leading)) ++leading;
  bool any_later = false;
  for (std::size_t row = leading; row < _data.rows() && !any_later; ++row) any_later = dropped(row);
  if (!any_later) {
    if (leading > 0) _data.erase_first_rows(leading);
    return;
  }
  _data = _data.filter_rows([&](std::size_t row) { return !dropped(row); });
}

bool TavrixSeries::is_set(const std::string& name) const {
  const Value* value = _config.find(name);
  return value != nullptr && virn::is_set(*value);
}

void TavrixSeries::set_datafolder(const std::string& new_folder) {
  if (std::rename(_datafolder.c_str(), new_folder.c_str()) != 0) {
    throw std::runtime_error("cannot move the series folder " + _datafolder + " to " + new_folder + ": " +
                             std::strerror(errno));
  }
  _datafolder = new_folder;
}

void TavrixSeries::_load_config() {
  _config = Record();
  const std::string path = file_names::config_path(_datafolder);
  if (!is_regular_file(path)) return;
  try {
    _config = settings_codec::read_file(path);
  } catch (const settings_codec::RecordFormatError& e) {
    throw CorruptFileError(e.what(), path);
  }
}

void TavrixSeries::_save_config() { settings_codec::write_file(file_names::config_path(_datafolder), _config); }

void TavrixSeries::_load_data() {
  const std::string path = file_names::data_path(_datafolder);
  if (is_regular_file(path)) {
    _data = data_file::read(path);
    return;
  }
  std::vector<std::string> columns{"y"};
  if (is_set("floor")) columns.emplace_back("floor");
  if (is_set("cap")) columns.emplace_back("cap");
  _data = frame::Frame(columns);
  save_data();
}

void TavrixSeries::save_data() { data_file::write(file_names::data_path(_datafolder), _data); }

}  // namespace virn
