#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every name inside a series folder is built and recognised here. Paths are
// the folder text, "/" and the entry name, with no normalisation, so that a
// path compares equal to the one another part of the program built.
namespace virn::file_names {

inline constexpr std::string_view k_config = "config";
inline constexpr std::string_view k_data = "data";
inline constexpr std::string_view k_model_prefix = "model-";
// A model's per-series state between two judgements (the context backend).
inline constexpr std::string_view k_state = "state";
// The advisory lock file of a series folder (see series_lock.hpp).
inline constexpr std::string_view k_lock = ".lock";
// Prefix of files being written before they are renamed over their target.
// A leading dot keeps them apart from every "model-*" entry.
inline constexpr std::string_view k_temp_prefix = ".tmp-";
// Suffix a backend appends to a model info file's path for its pipeline file.
inline constexpr std::string_view k_pipeline_suffix = ".caret";
// Suffix of a Prophet model's training history beside its info file.
inline constexpr std::string_view k_history_suffix = ".history";

// The series folder of a module id inside the model directory: the id
// alone when the directory text is empty, no second "/" when it ends in one.
// The id is taken as given; callers vet it first (is_safe_module_id).
std::string series_folder(std::string_view model_dir, std::string_view module_id);

std::string config_path(std::string_view folder);
std::string data_path(std::string_view folder);
// "{folder}/model-{model_id}": the model info file.
std::string model_path(std::string_view folder, std::string_view model_id);
std::string lock_path(std::string_view folder);
std::string state_path(std::string_view folder);

// The paths of every model file in the folder ("{folder}/model-*": info
// files and their side files), in directory order. None when the folder does
// not exist; any other failure to list it throws std::runtime_error naming
// the folder.
std::optional<std::vector<std::string>> list_model_files(const std::string& folder);

// A fresh name beside `target_path` in the same folder for a file that will
// be renamed over it: "{dir}/.tmp-{target name}.{pid}.{counter}". Unique
// within the host while the process lives.
std::string temp_path_for(std::string_view target_path);

// The entry name (not a path) begins with "model-": a file of some model.
bool is_model_file_name(std::string_view name);
// The entry name is a temporary file of an interrupted write.
bool is_temp_file_name(std::string_view name);
// The model id of a model file name: the 36 characters of a lower-case
// hyphenated UUID following "model-", whatever follows them (side files such
// as "model-{id}.caret.json" give the same id). Empty for anything else.
std::optional<std::string> model_id_of(std::string_view name);
// A lower-case hyphenated UUID text of 36 characters.
bool is_model_id(std::string_view text);

}  // namespace virn::file_names
