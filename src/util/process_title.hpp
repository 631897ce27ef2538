#pragma once

#include <string>

// What `ps` shows for a process: its command line. Workers are forks of the
// main process and would all read "virn -c ...", so each rewrites the memory
// of its arguments with its role ("virn: producer", "virn: consumer 0").
namespace virn::process_title {

// Called once by the entry with main's arguments, before anything copies
// them elsewhere.
void remember_arguments(int argc, char** argv);

// Replaces the command line `ps` shows, cut to the space the original
// arguments took; also sets the short process name (15 characters) that
// `top` and `ps -o comm` show. Does nothing to the command line when the
// arguments were not remembered.
void set(const std::string& title, const std::string& short_name);

}  // namespace virn::process_title
