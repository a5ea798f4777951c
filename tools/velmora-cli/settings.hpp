#pragma once
// Where the connection settings come from: the command line, else the environment, else the
// configuration file (~/.config/velmora/config, or $XDG_CONFIG_HOME/velmora/config). Reading
// and choosing are pure functions of their inputs, so that each rule is tested as a table.

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velmora::cli {

// A setting's value and who gave it, in the words a message names it by: "--origin",
// "VELMORA_ORIGIN", "origin in /home/ann/.config/velmora/config line 3". `by` is empty when nobody
// gave it: the value is then the command's default.
struct Setting {
    std::string value;
    std::string by;
};

// Settings by name: "origin", "ca-file", "cert", "key".
using Settings = std::map<std::string, Setting>;

// The names a configuration file may set, each with its option and environment variable.
struct SettingName {
    const char* name;
    const char* option;
    const char* variable;
};
inline constexpr SettingName kSettingNames[] = {
    {"origin", "--origin", "VELMORA_ORIGIN"},
    {"ca-file", "--ca-file", "VELMORA_CA_FILE"},
    {"cert", "--cert", "VELMORA_CERT"},
    {"key", "--key", "VELMORA_KEY"},
};

// For each name, the first layer that gives it: `flags`, then `environment`, then `file`.
// A value given empty counts as given (it asks for the default: no CA file, the built-in
// origin), so `VELMORA_CA_FILE= velmora ...` sets aside a file's ca-file.
Settings choose(const Settings& flags, const Settings& environment, const Settings& file);

// The environment's layer, read through `lookup` (getenv, or a table in tests).
template <class Lookup>
Settings environmentSettings(Lookup lookup) {
    Settings settings;
    for (const auto& name : kSettingNames) {
        if (const char* value = lookup(name.variable)) settings[name.name] = {value, name.variable};
    }
    return settings;
}

// A configuration file's text, `path` being where it was read (for messages and for the
// folder that relative file names start from), `home` the user's home folder ("~/" in a
// file name). One setting a line, "name = value", the value optionally in double quotes;
// blank lines and lines starting with "#" are skipped; a later line overrides an earlier
// one. Anything else is an error: the text of the message, naming the file and line.
std::variant<Settings, std::string> parseConfig(const std::string& text, const std::string& path,
                                                const std::string& home);

// Where the configuration file is: $XDG_CONFIG_HOME/velmora/config when that variable is an
// absolute path, else $HOME/.config/velmora/config; nullopt without either.
std::optional<std::string> configPath(const char* xdgConfigHome, const char* home);

// The configuration file's settings, read from configPath(). A file that does not exist
// gives none; one that cannot be read or parsed gives the message.
std::variant<Settings, std::string> readConfigFile();

}  // namespace velmora::cli
