#pragma once
// Checking the parsed arguments before any call.

#include <optional>

#include "arguments.hpp"

namespace velmora::cli {

// Reads the arguments that name a file or standard input into `args`, and checks what a
// call would refuse: nullopt when the command may run, else the exit code, once the reason
// has been printed.
std::optional<int> validate(Arguments& args);

}  // namespace velmora::cli
