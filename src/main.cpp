/*
 * Hands the command line to virn::run, whose result becomes the exit status.
 */
#include "server/run.hpp"

int main(int argc, char** argv) { return virn::run(argc, argv); }
