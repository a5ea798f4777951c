// The connection settings' three layers and the choice between them.

#include "settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::cli {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so a file with CRLF endings reads like
// one with LF (getline leaves the "\r"); for "  a b\r" first is 2 and the last kept index 4,
// giving "a b"; a line of only those characters gives "".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Every known name except origin names a file, so ca-file, cert and key go through resolvedPath
// while origin is kept as written.
bool isFileSetting(const std::string& name) { return name != "origin"; }

// A file name as the file means it: "~/" from the home folder, a relative name from the
// configuration file's own folder.
std::string resolvedPath(const std::string& value, const std::string& configFile, const std::string& home) {
    // An empty value stays empty so that it still asks for the default, and an absolute path is
    // kept unchanged.
    if (value.empty() || value.front() == '/') return value;
    // With home "/home/u", "~/k.pem" becomes "/home/u/k.pem", since substr(1) keeps the slash;
    // without a home folder "~/" falls through and is treated as relative.
    if (value.rfind("~/", 0) == 0 && !home.empty()) return home + value.substr(1);
    const auto slash = configFile.rfind('/');
    // With config "/h/.config/velmora/config", "ca.pem" becomes "/h/.config/velmora/ca.pem"; a
    // config path without any slash leaves the value as it is.
    return slash == std::string::npos ? value : configFile.substr(0, slash + 1) + value;
}

}  // namespace

// The result holds only names listed in kSettingNames that some layer gives; any other key in a
// layer is dropped.
Settings choose(const Settings& flags, const Settings& environment, const Settings& file) {
    Settings chosen;
    for (const auto& name : kSettingNames) {
        for (const Settings* layer : {&flags, &environment, &file}) {
            if (const auto found = layer->find(name.name); found != layer->end()) {
                // The first layer holding the name wins even when its value is empty, and the
                // break stops the later layers from overriding it.
                chosen[name.name] = found->second;
                break;
            }
        }
    }
    return chosen;
}

std::variant<Settings, std::string> parseConfig(const std::string& text, const std::string& path,
                                                const std::string& home) {
    Settings settings;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::string where = path + " line " + std::to_string(number);
        line = trimmed(line);
        // The check runs after trimming, so an indented "#" still marks a comment.
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        // Only the first "=" splits, so "origin = a=b" gives the value "a=b".
        if (equals == std::string::npos) return where + ": not \"name = value\": " + line;
        const std::string name = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        bool known = false;
        for (const auto& setting : kSettingNames) known = known || name == setting.name;
        if (!known) return where + ": unknown setting '" + name + "' (origin, ca-file, cert and key are read)";
        // A lone `"` has size 1, fails this test and is refused below. Quotes come off before path
        // resolution, so a quoted relative name is still resolved.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        } else if (!value.empty() && (value.front() == '"' || value.back() == '"')) {
            return where + ": unbalanced quotes in " + name;
        }
        if (isFileSetting(name)) value = resolvedPath(value, path, home);
        // Assigning by name lets a later line for the same setting replace an earlier one.
        settings[name] = {value, name + " in " + where};
    }
    return settings;
}

std::optional<std::string> configPath(const char* xdgConfigHome, const char* home) {
    // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/velmora/config";
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/velmora/config";
    return std::nullopt;
}

std::variant<Settings, std::string> readConfigFile() {
    const char* home = std::getenv("HOME");
    const auto path = configPath(std::getenv("XDG_CONFIG_HOME"), home);
    // Without either variable there is no file to read, which counts as an empty layer, not an
    // error.
    if (!path) return Settings{};
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        // errno is saved at once, before the message strings are built, and a missing file
        // (ENOENT) gives no settings instead of an error.
        const int error = errno;
        if (error == ENOENT) return Settings{};
        return "cannot read the configuration file " + *path + ": " + std::strerror(error);
    }
    std::ostringstream text;
    text << file.rdbuf();
    // bad() catches a failure while the contents were being copied, after the open itself
    // succeeded.
    if (file.bad()) return "cannot read the configuration file " + *path;
    // An unset HOME passes "" as home, so "~/" names in the file stay unresolved.
    return parseConfig(text.str(), *path, home == nullptr ? std::string() : home);
}

}  // namespace velmora::cli
