#pragma once
// Making the parsed arguments ready before any call.

#include <optional>

#include "arguments.hpp"

namespace velmora::cli {

// Chooses the connection settings (options, environment, configuration file), reads the
// arguments that name a file or standard input into `args`, and refuses what no call could
// carry: nullopt when the command may run, else the exit code, once the reason has been
// printed.
std::optional<int> validate(Arguments& args);

}  // namespace velmora::cli
