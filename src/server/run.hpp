#pragma once

namespace virn {

// The program's entry: parses the command line, loads the settings, builds
// the server and runs a command or the main loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace virn
