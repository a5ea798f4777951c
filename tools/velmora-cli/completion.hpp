#pragma once
// Shell completion scripts for bash, zsh and fish, written from the commands and options the
// command line declares, so that they cannot fall behind it. They complete the commands,
// each command's options and the global ones, file names after the options that take a
// file, and file names after "@" (an argument read from a file).

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

struct CompletionOption {
    std::vector<std::string> names;  // "-o", "--origin"
    std::string help;
    bool takesValue = false;
    bool takesFile = false;
};

struct CompletionCommand {
    std::string name;
    std::string summary;
    std::vector<CompletionOption> options;
    std::vector<std::string> arguments;  // the words its first argument may be (help, completion)
};

struct CompletionModel {
    std::vector<CompletionOption> global;
    std::vector<CompletionCommand> commands;
};

inline constexpr const char* kCompletionShells[] = {"bash", "zsh", "fish"};

// The script for `shell`, or nullopt for a shell not in kCompletionShells.
std::optional<std::string> completionScript(const std::string& shell, const CompletionModel& model);

}  // namespace velmora::cli
