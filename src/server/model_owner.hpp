#pragma once

#include <optional>
#include <string>

namespace virn {

// A maintenance command started by root works on the series of a service
// that runs as the model directory's owner: every folder or file it made as
// root would stop that service from recording the module. So when this
// process runs as root and `model_dir` belongs to another user, the process
// takes on that user for good: the directory's group, that user's
// supplementary groups, then the directory's owner, each step checked.
// Returns the user's name (or "uid N" without a passwd entry) when it
// switched; none when it runs as another user already, or the directory is
// root's or does not exist. Throws CommandFailure, saying to run the command
// as that user, when the directory cannot be examined or a step fails.
std::optional<std::string> become_model_directory_owner(const std::string& model_dir);

}  // namespace virn
