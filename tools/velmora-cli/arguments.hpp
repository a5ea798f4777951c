#pragma once
// The command line as parsed: which command, its arguments and the options.

#include <cstdint>
#include <optional>
#include <string>

#include "commands.hpp"
#include "settings.hpp"

namespace velmora::cli {

struct Arguments {
    Common common;
    Settings flags;  // the connection settings given on the command line
    Running watching;
    Running present = [] {
        Running r;
        r.interval = 1.0;  // presence refreshes its list each second
        return r;
    }();
    std::string command;  // the command's name; empty: none was given
    std::string from, to, text, user, team, appCode, tag, key, value, topic;
    std::int64_t refreshRate = 3;
    std::optional<std::int64_t> presenceRate;
    bool online = false;
};

}  // namespace velmora::cli
