#pragma once
// Reading the command line.

#include <optional>

#include "arguments.hpp"

namespace velmora::cli {

// Fills `args` from the command line. nullopt: a command is to run; otherwise the exit
// code, once help, the version or a usage error has been printed.
std::optional<int> parse(int argc, char** argv, Arguments& args);

}  // namespace velmora::cli
