// The command line read into Arguments: the options and commands as CLI11 declares them,
// the help and version texts, and usage errors in the words of the command they concern.

#include "parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include <velmora/velmora.hpp>
#include <velmora/version.hpp>

#include "completion.hpp"
#include "output.hpp"

namespace velmora::cli {

namespace {

// Shown at the end of --help; these codes are the ones parse and the commands return.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the call failed (the service could not be reached, its reply was unreadable)\n"
    "     or the service refused (answered false)\n"
    "  2  usage: unknown command or option, missing or malformed argument, an origin,\n"
    "     CA file, certificate or key that cannot be used, a bad configuration file\n"
    "  3  get: nothing is stored under the key (nothing is printed)\n";

// One row per command; its usage and summary come from here rather than from the CLI11
// declarations.
struct CommandInfo {
    const char* name;
    const char* usage;
    const char* summary;
    const char* examples;
};

// Drives the command list, each command's usage line in errors and its examples in --help.
constexpr CommandInfo kCommands[] = {
    {"send", "send FROM TO TEXT", "send TEXT from user FROM to user TO",
     "  velmora send alice bob 'lunch at noon?'\n"
     "  velmora send alice bob @notes.txt        # the text of a file\n"
     "  date | velmora send alice bob -          # the text on standard input\n"},
    {"inbox", "inbox USER", "fetch the messages waiting for USER (the service hands them over)",
     "  velmora inbox bob\n"
     "  velmora inbox bob -j | jq -r .text\n"},
    {"watch", "watch USER", "print USER's messages as they arrive, until Ctrl-C",
     "  velmora watch bob\n"
     "  velmora watch bob -n 1 --for 60          # wait up to a minute for one message\n"},
    {"presence", "presence TEAM APP USER", "keep USER present and print TEAM's list when it changes, until Ctrl-C",
     "  velmora presence team chat alice\n"
     "  velmora presence team chat alice -s AWAY --heartbeat 10\n"},
    {"users", "users TEAM APP USER", "report USER present once and list TEAM's users",
     "  velmora users team chat alice\n"
     "  velmora users team chat alice --online -j\n"},
    {"put", "put TEAM TAG KEY VALUE", "store the JSON value VALUE under TEAM, TAG and KEY",
     "  velmora put team settings theme '\"dark\"'   # a text is JSON: quoted\n"
     "  velmora put team settings limits '{\"max\":10}'\n"
     "  velmora put team settings doc @doc.json   # the JSON in a file; '-' reads standard input\n"},
    {"get", "get TEAM TAG KEY", "print the value stored under TEAM, TAG and KEY",
     "  velmora get team settings theme\n"
     "  velmora get team settings limits -j | jq .max\n"
     "  velmora get team settings theme || echo 'not set'   # exit 3 when nothing is stored\n"},
    {"completion", "completion SHELL", "print the completion script of bash, zsh or fish",
     "  source <(velmora completion bash)          # in ~/.bashrc\n"
     "  velmora completion zsh >~/.zfunc/_velmora  # a folder in $fpath\n"
     "  velmora completion fish >~/.config/fish/completions/velmora.fish\n"},
    {"help", "help [COMMAND]", "show the commands, or one command's arguments and examples",
     "  velmora help put\n"},
};

// Linear lookup; nullptr for an unknown name, which every caller handles by falling back or
// refusing.
const CommandInfo* commandNamed(const std::string& name) {
    for (const auto& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string commandList() {
    std::string list = "usage: velmora [OPTIONS] COMMAND ARGS...\n\ncommands:\n";
    for (const auto& command : kCommands) {
        std::string usage = command.usage;
        // Pads each usage to 24 columns so the summaries line up; a longer usage is kept whole and
        // only shifts its own summary.
        usage.resize(std::max<std::size_t>(usage.size(), 24), ' ');
        list += "  " + usage + "  " + command.summary + "\n";
    }
    return list + "\n'velmora help COMMAND' shows a command's arguments and examples; "
                  "'velmora --help' the options.";
}

// The version macro is a string literal joined to the prefix at compile time.
std::string versionText() { return "velmora " VELMORA_VERSION_STRING; }

// Validators whose complaints are sentences about the option, not CLI11's numeric ranges.
// The bounds keep every deadline the commands compute far from overflowing. They have no
// description: help shows the option's one placeholder (SECONDS, N) and nothing after it.
CLI::Validator secondsFrom(double lowest, double highest, const std::string& wanted) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The whole text must parse as one finite number: "", "5s", "inf" and "nan" are all
            // refused.
            const bool number = !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
            if (number && value >= lowest && value <= highest) return {};
            return "wants " + wanted + ", not '" + text + "'";
        },
        "");
}

// A zero or negative interval or timeout is refused; a day is the upper bound.
const CLI::Validator kSeconds = secondsFrom(0.001, 86400.0, "seconds from 0.001 to 86400 (one day)");
// Unlike kSeconds, zero is allowed here.
const CLI::Validator kDuration = secondsFrom(0.0, 366.0 * 86400.0, "seconds from 0 to 31622400 (a year)");

CLI::Validator wholeNumberFrom(std::int64_t lowest, std::int64_t highest, const std::string& wanted) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            std::int64_t value = 0;
            // from_chars takes no leading '+' or spaces, and an out-of-range number sets an error,
            // so both are refused.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && value >= lowest && value <= highest) {
                return {};
            }
            return "wants " + wanted + ", not '" + text + "'";
        },
        "");
}

// 0 and negatives fail on the lower bound.
const CLI::Validator kCount = wholeNumberFrom(1, INT64_MAX, "a whole number of at least 1");
const CLI::Validator kRefreshRate = wholeNumberFrom(1, INT64_MAX, "a whole number of seconds, at least 1");

bool takesValue(const std::string& option) {
    for (const char* name : {"--origin", "-o", "--ca-file", "--cert", "--key", "--timeout", "-t", "--status", "-s"}) {
        if (option == name) return true;
    }
    return false;
}

// The command word of the command line, skipping the options that come before it.
std::string commandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" the next word is the command, or there is none.
        if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
        // A lone "-" is a word, not an option.
        if (arg.rfind("-", 0) == 0 && arg != "-") {
            // "--origin=URL" is a single word and takes no skip.
            if (takesValue(arg)) ++i;
            continue;
        }
        return arg;
    }
    // No command word: parse then shows the command list.
    return {};
}

// CLI11's complaint in the words of the command it concerns, with that command's usage.
std::string describe(const CLI::ParseError& error, const CommandInfo* command) {
    // Each branch reshapes CLI11's text for one error class; any other class passes through
    // unchanged.
    std::string what = error.what();
    const std::string where = command ? std::string(command->name) + ": " : std::string();
    std::string message;
    if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        const auto is = what.find(" is required");
        // "FROM is required" becomes "missing FROM".
        message = "missing " + (is == std::string::npos ? what : what.substr(0, is));
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // CLI11 lists the extras last first.
        const auto colon = what.find(": ");
        std::vector<std::string> extras;
        std::istringstream words(colon == std::string::npos ? what : what.substr(colon + 2));
        // Inserting at the front reverses CLI11's order, so the word typed first is reported.
        for (std::string word; words >> word;) extras.insert(extras.begin(), word);
        const std::string first = extras.empty() ? what : extras.front();
        // A word starting with '-' and longer than one character is an unknown option; anything
        // else is a stray argument.
        message = first.rfind("-", 0) == 0 && first.size() > 1 ? "unknown option '" + first + "'"
                                                               : "unexpected argument '" + first + "'";
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        const auto colon = what.find(':');
        // Keeps the option name before the first ':' and says it lacks a value.
        message = (colon == std::string::npos ? what : what.substr(0, colon)) + " needs a value";
    } else if (dynamic_cast<const CLI::ValidationError*>(&error) ||
               dynamic_cast<const CLI::ConversionError*>(&error)) {
        const auto colon = what.find(": ");
        // Joins "NAME: reason" as "NAME reason", giving for example "--timeout wants seconds from
        // ...".
        message = colon == std::string::npos ? what : what.substr(0, colon) + " " + what.substr(colon + 2);
    } else {
        message = what;
    }
    message = where + message;
    // The usage is added only when the command word is known.
    if (command) message += " (usage: velmora " + std::string(command->usage) + ")";
    return message;
}


// The command list of --help: each command with its arguments, as its usage line shows them.
class Formatter : public CLI::Formatter {
public:
    // Lists each command by its usage line, e.g. "send FROM TO TEXT", instead of its bare name.
    std::string make_subcommand(const CLI::App* sub) const override {
        const CommandInfo* info = commandNamed(sub->get_name());
        std::stringstream out;
        CLI::detail::format_help(out, info ? info->usage : sub->get_name(), sub->get_description(), column_width_);
        return out.str();
    }
};

CompletionOption completionOption(const CLI::Option& option) {
    CompletionOption out;
    // CLI11 stores names without dashes; they get them back here.
    for (const auto& name : option.get_snames()) out.names.push_back("-" + name);
    for (const auto& name : option.get_lnames()) out.names.push_back("--" + name);
    out.help = option.get_description();
    // Flags expect no items, so only options that take a value complete one.
    out.takesValue = option.get_items_expected_max() > 0;  // a flag expects none
    // Only options declared with type name FILE get file-name completion: --ca-file, --cert and
    // --key.
    out.takesFile = option.get_type_name() == "FILE";
    return out;
}

std::vector<CompletionOption> completionOptions(const CLI::App& app) {
    std::vector<CompletionOption> options;
    for (const CLI::Option* option : app.get_options()) {
        // Positional arguments are words to type, not options to complete.
        if (!option->get_positional()) options.push_back(completionOption(*option));
    }
    return options;
}

// What the completion scripts complete, read off the declared command line.
CompletionModel completionModel(const CLI::App& app) {
    CompletionModel model;
    model.global = completionOptions(app);
    std::vector<std::string> commands;
    // Collected first so that help's argument list holds every command, help included.
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    for (const CLI::App* sub : app.get_subcommands({})) {
        CompletionCommand command;
        command.name = sub->get_name();
        const CommandInfo* info = commandNamed(command.name);
        command.summary = info ? info->summary : sub->get_description();
        command.options = completionOptions(*sub);
        if (command.name == "help") command.arguments = commands;
        // The completion command completes to exactly the shells completionScript knows.
        if (command.name == "completion") command.arguments.assign(std::begin(kCompletionShells), std::end(kCompletionShells));
        model.commands.push_back(std::move(command));
    }
    return model;
}

constexpr const char* kGlobalOptionsNote =
    "\nThe global options (-o/--origin, --ca-file, --cert, --key, -t/--timeout, -s/--status,\n"
    "-j/--json, -v/--verbose) go before or after the command: see 'velmora --help'.\n";

constexpr const char* kEnvironment =
    "\nEnvironment:\n"
    "  VELMORA_ORIGIN   origin, when --origin is not given\n"
    "  VELMORA_CA_FILE  CA file, when --ca-file is not given\n"
    "  VELMORA_CERT     client certificate, when --cert is not given\n"
    "  VELMORA_KEY      client key, when --key is not given\n"
    "\nConfiguration file:\n"
    "  ~/.config/velmora/config ($XDG_CONFIG_HOME/velmora/config): lines \"name = value\"\n"
    "  setting origin, ca-file, cert and key where neither the option nor its variable\n"
    "  is given; a relative file name starts from the file's folder.\n\n";

}  // namespace

// nullopt means the command should run; a value is the exit code to return at once.
std::optional<int> parse(int argc, char** argv, Arguments& args) {
    CLI::App app{"velmora: talk to a Velmora service from the command line.\n"
                 "Messages, presence and the shared store, one command at a time.",
                 "velmora"};
    app.formatter(std::make_shared<Formatter>());
    app.footer(std::string(kEnvironment) + kExitCodes);
    // Zero or one command; none leads to the command list below.
    app.require_subcommand(0, 1);
    // Lets global options given after the command reach the main app.
    app.fallthrough();  // global options may also follow the command
    app.set_version_flag("-V,--version", versionText());

    std::string origin, caFile, certificate, key;
    auto* originOption = app.add_option("-o,--origin", origin,
                                        "Service origin, https://host[:port] (http:// for a local service); default " +
                                            builtInOrigin())
                             ->type_name("URL");
    auto* caFileOption = app.add_option("--ca-file", caFile,
                                        "PEM file of CAs to trust besides the system store (e.g. the service's cert.pem)")
                             ->type_name("FILE");
    auto* certificateOption =
        app.add_option("--cert", certificate,
                       "PEM client certificate for a service that asks for one (its key too, unless --key)")
            ->type_name("FILE");
    auto* keyOption = app.add_option("--key", key, "PEM private key of --cert")->type_name("FILE");
    // capture_default_str shows the current field value as the default in help.
    app.add_option("-t,--timeout", args.common.timeout, "Seconds without any data moving before a call is given up")
        ->check(kSeconds)
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_option("-s,--status", args.common.status, "Presence state reported by presence and users")
        ->capture_default_str()
        ->type_name("TEXT");
    app.add_flag("-j,--json", args.common.json,
                 "Machine-readable output: one JSON document, or one JSON object per line for "
                 "inbox, watch and presence");
    app.add_flag("-v,--verbose", args.common.verbose,
                 "Each exchange on standard error: method, URL, HTTP version, status, bytes, "
                 "times, connection, TLS version (never texts or values)");

    auto* send = app.add_subcommand("send", "Send TEXT from user FROM to user TO");
    send->add_option("FROM", args.from, "Sender")->required();
    send->add_option("TO", args.to, "Recipient")->required();
    send->add_option("TEXT", args.text,
                     "The message (quote it); @FILE: the text of FILE; -: standard input. "
                     "A text holding \"§\" cannot be sent; \"~\" arrives as \"|\"")
        ->required();

    auto* inbox = app.add_subcommand("inbox", "Fetch the messages waiting for USER (the service hands them over)");
    inbox->add_option("USER", args.user, "Recipient")->required();

    auto* watch = app.add_subcommand("watch", "Poll for USER's messages and print each as it arrives, until Ctrl-C");
    watch->add_option("USER", args.user, "Recipient")->required();
    watch->add_option("-i,--interval", args.watching.interval, "Seconds between polls")
        ->check(kSeconds)
        ->capture_default_str()
        ->type_name("SECONDS");
    watch->add_option("-n,--count", args.watching.count, "Stop once N messages have arrived (exit 1 if --for ends first)")
        ->check(kCount)
        ->type_name("N");
    watch->add_option("--for", args.watching.duration, "Stop after this many seconds")->check(kDuration)->type_name("SECONDS");

    auto* presence = app.add_subcommand(
        "presence", "Keep USER present in TEAM and print the team's list when it changes, until Ctrl-C");
    presence->add_option("TEAM", args.team, "Team")->required();
    presence->add_option("APP", args.appCode, "Application code")->required();
    presence->add_option("USER", args.user, "User name")->required();
    presence->add_option("-i,--interval", args.present.interval, "Seconds between list refreshes")
        ->check(kSeconds)
        ->capture_default_str()
        ->type_name("SECONDS");
    presence->add_option("--heartbeat", args.present.heartbeat, "Seconds between presence reports")
        ->check(kSeconds)
        ->capture_default_str()
        ->type_name("SECONDS");
    presence->add_option("--refresh-rate", args.presenceRate,
                         "Refresh rate reported to the service, in seconds: how often this user "
                         "reports (default: --heartbeat, rounded up)")
        ->check(kRefreshRate)
        ->type_name("N");
    presence->add_option("--for", args.present.duration, "Stop after this many seconds")
        ->check(kDuration)
        ->type_name("SECONDS");

    auto* users = app.add_subcommand("users", "Report USER present in TEAM once and list the team's users");
    users->add_option("TEAM", args.team, "Team")->required();
    users->add_option("APP", args.appCode, "Application code")->required();
    users->add_option("USER", args.user, "User name")->required();
    users->add_flag("--online", args.online, "Only the users seen recently");
    users->add_option("--refresh-rate", args.refreshRate,
                      "Refresh rate reported to the service, in seconds: how often this user reports")
        ->check(kRefreshRate)
        ->capture_default_str()
        ->type_name("N");

    auto* put = app.add_subcommand("put", "Store the JSON value VALUE under TEAM, TAG and KEY");
    put->add_option("TEAM", args.team, "Team")->required();
    put->add_option("TAG", args.tag, "Tag")->required();
    put->add_option("KEY", args.key, "Key")->required();
    put->add_option("VALUE", args.value,
                    "A JSON value: 42, true, '\"text\"', '{\"a\":[1,2]}'; @FILE: the JSON in FILE; -: standard input")
        ->required();

    auto* get = app.add_subcommand("get", "Print the value stored under TEAM, TAG and KEY");
    get->add_option("TEAM", args.team, "Team")->required();
    get->add_option("TAG", args.tag, "Tag")->required();
    get->add_option("KEY", args.key, "Key")->required();

    std::string shell;
    auto* completion = app.add_subcommand("completion", "Print the completion script of SHELL: bash, zsh or fish");
    completion->add_option("SHELL", shell, "bash, zsh or fish")->required();

    auto* help = app.add_subcommand("help", "Show the commands, or the arguments and examples of COMMAND");
    help->add_option("COMMAND", args.topic, "A command");

    // Each command's help ends with its examples and the note on global options.
    for (auto* sub : app.get_subcommands({})) {
        const CommandInfo* info = commandNamed(sub->get_name());
        sub->footer(std::string("\nExamples:\n") + (info ? info->examples : "") + kGlobalOptionsNote);
        // An argument's name says what it is; CLI11's type name (TEXT) would follow it.
        for (auto* option : sub->get_options()) {
            // A blank type name keeps positional arguments from showing TEXT after their name.
            if (option->get_positional()) option->type_name("");
        }
    }

    // CLI11 reports an unknown command as a stray argument; name it instead.
    const std::string word = commandWord(argc, argv);
    const CommandInfo* command = commandNamed(word);
    // An empty word is not an error here; a bare "velmora" reaches the command list below.
    if (!word.empty() && !command) {
        printError("unknown command '" + word + "'; run 'velmora help' for the list");
        return kUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // app.exit prints the help or version text; a non-zero result maps to the usage code.
        return app.exit(e) == 0 ? kSuccess : kUsage;  // --help, --version
    } catch (const CLI::ParseError& e) {
        printError(describe(e, command));
        return kUsage;
    }

    // The connection settings the command line gave; the environment and the configuration
    // file fill in the others later.
    for (const auto& [option, value, name] :
         {std::tuple{originOption, &origin, "origin"}, std::tuple{caFileOption, &caFile, "ca-file"},
          std::tuple{certificateOption, &certificate, "cert"}, std::tuple{keyOption, &key, "key"}}) {
        // Only options actually given are recorded, each with the option's name as who gave it;
        // givenBy reads that name in messages.
        if (option->count() > 0) args.flags[name] = {*value, option->get_name()};
    }

    // With require_subcommand(0, 1) there is at most one command.
    args.command = app.get_subcommands().empty() ? std::string() : app.get_subcommands().front()->get_name();
    if (args.command == "completion") {
        // The scripts are built from the app just declared, so they list the same commands and
        // options.
        const auto script = completionScript(shell, completionModel(app));
        if (!script) {
            printError("completion: unknown shell '" + shell + "' (bash, zsh or fish) (usage: velmora completion SHELL)");
            return kUsage;
        }
        // Written unprefixed and unaltered, since a shell sources this text.
        std::fputs(script->c_str(), stdout);
        return kSuccess;
    }
    const bool isHelp = args.command == "help";
    // Both "velmora help" and a bare "velmora" land here; only a bare call prints to standard
    // error.
    if (isHelp || app.get_subcommands().empty()) {
        if (args.topic.empty()) {
            // A bare `velmora` is most likely a person finding their way: the list, but as
            // a usage error so that a script that lost its arguments does not carry on.
            std::fputs((commandList() + "\n").c_str(), isHelp ? stdout : stderr);
            // A bare call exits with the usage code; "help" alone succeeds.
            return isHelp ? kSuccess : kUsage;
        }
        // The topic is checked against kCommands, and get_subcommand is called only for a name
        // found there.
        const CommandInfo* info = commandNamed(args.topic);
        if (!info) {
            printError("help: unknown command '" + args.topic + "'; run 'velmora help' for the list");
            return kUsage;
        }
        // Prints that command's CLI11 help, headed with the program name.
        std::fputs(app.get_subcommand(args.topic)->help("velmora").c_str(), stdout);
        return kSuccess;
    }

    // Parsed without a command of its own to handle: main validates and dispatches next.
    return std::nullopt;
}

}  // namespace velmora::cli
