// The completion scripts, one writer per shell over the same model.

#include "completion.hpp"

#include <string_view>

namespace velmora::cli {

namespace {

// Texts joined by appending, one part after another (GCC's -Wrestrict misreads chains of
// "literal" + std::string at -O3).
template <class... Parts>
void append(std::string& out, const Parts&... parts) {
    (out.append(std::string_view(parts)), ...);
}
// Collects the parts into one new string through append. For example, cat("|", x, "|") gives "|" +
// x + "|" without a chain of + operators.
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    append(out, parts...);
    return out;
}

// 'text' for bash and zsh: a quote inside ends the quoting, adds an escaped quote and resumes.
std::string shellQuoted(std::string_view text) {
    // The text it,s with a quote in place of the comma becomes 'it'\''s'. Only a single quote ends
    // single quoting in bash and zsh, so the result is always one shell word.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// 'text' for fish, where a backslash and a quote are escaped inside single quotes.
std::string fishQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // Only a backslash or a quote gets a backslash in front. For example, a\b becomes 'a\\b',
        // and every other character passes unchanged.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string joined(const std::vector<std::string>& words, const std::string& separator = " ") {
    std::string out;
    // The separator goes before each word except while out is still empty. So a leading empty word
    // adds nothing, and joining "", "a" gives "a".
    for (const auto& word : words) append(out, out.empty() ? std::string() : separator, word);
    return out;
}

// Gives the short and long names of each option in order. Duplicates are kept.
std::vector<std::string> namesOf(const std::vector<CompletionOption>& options) {
    std::vector<std::string> names;
    for (const auto& option : options) names.insert(names.end(), option.names.begin(), option.names.end());
    return names;
}

// Names of the options, of every command and the global ones, that take a value (or a file):
// the word after one is that value, never the command.
std::vector<std::string> namesTaking(const CompletionModel& model, bool fileOnly) {
    // A name several commands share is added once, found by a linear search. Names keep the order
    // they first appear in, global options first.
    std::vector<std::string> names;
    auto add = [&](const std::vector<CompletionOption>& options) {
        for (const auto& option : options) {
            // With fileOnly the test is takesFile, otherwise takesValue. An option that has
            // takesFile but not takesValue is therefore absent from the valued list.
            if (fileOnly ? option.takesFile : option.takesValue) {
                for (const auto& name : option.names) {
                    bool seen = false;
                    for (const auto& n : names) seen = seen || n == name;
                    if (!seen) names.push_back(name);
                }
            }
        }
    };
    add(model.global);
    for (const auto& command : model.commands) add(command.options);
    return names;
}

std::vector<std::string> commandNames(const CompletionModel& model) {
    std::vector<std::string> names;
    for (const auto& command : model.commands) names.push_back(command.name);
    return names;
}

// Builds a function for complete -F. A previous word that takes a file gets file completion, and
// one that takes a value gets nothing. A word starting with @ completes files with the @ kept.
// Otherwise the first word that is not an option, and not an option's value, is the command.
std::string bashScript(const CompletionModel& model) {
    std::string s;
    // The lists are wrapped in bars on both sides, such as |-x|--yy|, so matching *"|$prev|"* hits
    // only whole names, never a prefix like --y.
    append(s,
           "# bash completion for velmora, written by `velmora completion bash`.\n"
           "_velmora() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local valued=",
           shellQuoted(cat("|", joined(namesTaking(model, false), "|"), "|")),
           "\n"
           "    local files=",
           shellQuoted(cat("|", joined(namesTaking(model, true), "|"), "|")),
           "\n"
           "    if [[ $files == *\"|$prev|\"* ]]; then\n"
           "        compopt -o filenames 2>/dev/null\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    if [[ $valued == *\"|$prev|\"* ]]; then\n"
           "        COMPREPLY=()\n"
           "        return\n"
           "    fi\n"
           "    if [[ $cur == @* ]]; then\n"
           "        COMPREPLY=($(compgen -f -P @ -- \"${cur:1}\"))\n"
           "        return\n"
           "    fi\n"
           "    local i word command=\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        if [[ $valued == *\"|$word|\"* ]]; then\n"
           "            ((i++))\n"
           "        elif [[ $word != -* ]]; then\n"
           "            command=$word\n"
           "            break\n"
           "        fi\n"
           "    done\n"
           "    local options=",
           shellQuoted(joined(namesOf(model.global))),
           " arguments=\n"
           "    case $command in\n"
           "        '') arguments=",
           shellQuoted(joined(commandNames(model))), " ;;\n");
    // Each command gets one case arm. Its options are added to the global ones, and its arguments
    // replace the empty list. A command with neither gets an arm that changes nothing.
    for (const auto& command : model.commands) {
        append(s, "        ", command.name, ")");
        if (!command.options.empty()) {
            // The leading space keeps the appended names apart from the global names already in
            // $options.
            append(s, " options+=", shellQuoted(cat(" ", joined(namesOf(command.options)))), ";");
        }
        if (!command.arguments.empty()) append(s, " arguments=", shellQuoted(joined(command.arguments)), ";");
        append(s, " ;;\n");
    }
    // A word starting with - completes from the options, and any other word from the arguments.
    // Before a command is typed, the arguments are the command names.
    append(s,
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -W \"$arguments\" -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _velmora velmora\n");
    return s;
}

std::string zshScript(const CompletionModel& model) {
    std::string s;
    // Here the lists are delimited by spaces, such as ' -x --yy ', and matched as *" $prev "*. The
    // scan starts at 2 because zsh's words array is 1-based and words[1] is the program name.
    append(s,
           "#compdef velmora\n"
           "# zsh completion for velmora, written by `velmora completion zsh`.\n"
           "_velmora() {\n"
           "    local valued=",
           shellQuoted(cat(" ", joined(namesTaking(model, false)), " ")),
           "\n"
           "    local files=",
           shellQuoted(cat(" ", joined(namesTaking(model, true)), " ")),
           "\n"
           "    local -a commands options arguments\n"
           "    commands=(\n");
    for (const auto& command : model.commands) {
        // Each element has the form name:summary, which _describe reads to show the summary beside
        // the name. Quoting keeps a summary with spaces inside one element.
        append(s, "        ", shellQuoted(cat(command.name, ":", command.summary)), "\n");
    }
    append(s,
           "    )\n"
           "    local prev=${words[CURRENT-1]}\n"
           "    if [[ $files == *\" $prev \"* ]]; then\n"
           "        _files\n"
           "        return\n"
           "    fi\n"
           "    [[ $valued == *\" $prev \"* ]] && return 1\n"
           "    if [[ $PREFIX == @* ]]; then\n"
           "        compset -P '@'\n"
           "        _files\n"
           "        return\n"
           "    fi\n"
           "    local i command=\n"
           "    for ((i = 2; i < CURRENT; i++)); do\n"
           "        if [[ $valued == *\" ${words[i]} \"* ]]; then\n"
           "            ((i++))\n"
           "        elif [[ ${words[i]} != -* ]]; then\n"
           "            command=${words[i]}\n"
           "            break\n"
           "        fi\n"
           "    done\n"
           "    options=(",
           joined(namesOf(model.global)),
           ")\n"
           "    case $command in\n");
    for (const auto& command : model.commands) {
        // In zsh, options and arguments are arrays, so the names are written unquoted into the
        // array literals rather than as one quoted string.
        append(s, "        (", command.name, ")");
        if (!command.options.empty()) append(s, " options+=(", joined(namesOf(command.options)), ");");
        if (!command.arguments.empty()) append(s, " arguments=(", joined(command.arguments), ");");
        append(s, " ;;\n");
    }
    // An option prefix is completed even before a command is chosen. With no command, the commands
    // are described with their summaries. A command without arguments makes the function return 1,
    // which means no matches.
    append(s,
           "    esac\n"
           "    if [[ $PREFIX == -* ]]; then\n"
           "        compadd -a options\n"
           "    elif [[ -z $command ]]; then\n"
           "        _describe command commands\n"
           "    elif (( ${#arguments} )); then\n"
           "        compadd -a arguments\n"
           "    else\n"
           "        return 1\n"
           "    fi\n"
           "}\n"
           "# Loaded from fpath, the file is the function's body; sourced, it registers the function.\n"
           "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
           "    _velmora \"$@\"\n"
           "else\n"
           "    compdef _velmora velmora\n"
           "fi\n");
    return s;
}

// Builds one fish complete line. With an empty condition there is no -n, so the option is offered
// at any position.
std::string fishOption(const CompletionOption& option, const std::string& condition) {
    std::string s = "complete -c velmora";
    if (!condition.empty()) append(s, " -n ", fishQuoted(condition));
    for (const auto& name : option.names) {
        // A name starting with -- becomes -l without the dashes, and any other name becomes -s
        // without its first character. For example, --yy gives -l yy and -x gives -s x.
        if (name.rfind("--", 0) == 0) {
            append(s, " -l ", std::string_view(name).substr(2));
        } else {
            append(s, " -s ", std::string_view(name).substr(1));
        }
    }
    // -r -F requires an argument and allows files in spite of the global -f. -x requires an
    // argument and offers no files. A plain flag gets neither.
    if (option.takesFile) {
        append(s, " -r -F");
    } else if (option.takesValue) {
        append(s, " -x");
    }
    append(s, " -d ", fishQuoted(option.help), "\n");
    return s;
}

std::string fishScript(const CompletionModel& model) {
    std::string s;
    // complete -f turns off file completion by default, so files appear only for -F options and
    // after @. __velmora_command drops the program name, skips the word after each value-taking
    // option, and echoes the first word left that is not an option.
    append(s,
           "# fish completion for velmora, written by `velmora completion fish`.\n"
           "complete -c velmora -f\n"
           "# The command word: the first word that is neither an option nor an option's value.\n"
           "function __velmora_command\n"
           "    set -l words (commandline -opc)\n"
           "    set -e words[1]\n"
           "    set -l skip 0\n"
           "    for word in $words\n"
           "        if test $skip = 1\n"
           "            set skip 0\n"
           "        else if contains -- $word ",
           joined(namesTaking(model, false)),
           "\n"
           "            set skip 1\n"
           "        else if not string match -q -- '-*' $word\n"
           "            echo $word\n"
           "            return 0\n"
           "        end\n"
           "    end\n"
           "    return 1\n"
           "end\n"
           "function __velmora_command_is\n"
           "    set -l command (__velmora_command); and test \"$command\" = $argv[1]\n"
           "end\n"
           "# Files after \"@\", with the \"@\" kept.\n"
           "function __velmora_at_files\n"
           "    set -l token (commandline -ct)\n"
           "    string match -q -- '@*' $token; or return\n"
           "    for path in (__fish_complete_path (string sub -s 2 -- $token))\n"
           "        echo @$path\n"
           "    end\n"
           "end\n"
           "complete -c velmora -a '(__velmora_at_files)'\n");
    // Command names are offered only while no command word has been typed.
    for (const auto& command : model.commands) {
        append(s, "complete -c velmora -n 'not __velmora_command' -a ", command.name, " -d ",
               fishQuoted(command.summary), "\n");
    }
    for (const auto& option : model.global) append(s, fishOption(option, ""));
    // These options and arguments apply only when __velmora_command_is finds this command's name
    // as the command word.
    for (const auto& command : model.commands) {
        const std::string condition = cat("__velmora_command_is ", command.name);
        for (const auto& option : command.options) append(s, fishOption(option, condition));
        if (!command.arguments.empty()) {
            append(s, "complete -c velmora -n ", fishQuoted(condition), " -a ", fishQuoted(joined(command.arguments)),
                   "\n");
        }
    }
    return s;
}

}  // namespace

// The shell name must match exactly. Any other name, including an empty one or a different case,
// gives no value.
std::optional<std::string> completionScript(const std::string& shell, const CompletionModel& model) {
    if (shell == "bash") return bashScript(model);
    if (shell == "zsh") return zshScript(model);
    if (shell == "fish") return fishScript(model);
    return std::nullopt;
}

}  // namespace velmora::cli
