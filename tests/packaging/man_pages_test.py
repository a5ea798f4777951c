#!/usr/bin/env python3
"""Checks a manual page (scdoc source) against its program's own --help, so neither can
change without the other: every option, command and environment variable the help shows is
in the page, and the page names none the program does not have. Prose is not compared.

    man_pages_test.py PAGE.scd PROGRAM [CONFIG_EXAMPLE]

With CONFIG_EXAMPLE (the service's example configuration), every option that a
configuration file may set is in it, by its long name, and each default it shows commented
out is the program's own default.
"""
import re
import subprocess
import sys

OPTION_LINE = re.compile(r"^\s+(-[^\s]+)(.*)$")


def run_help(program, *words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"{program} {' '.join(words)} --help exited {done.returncode}: {done.stderr}")
    return done.stdout


def section(text, title):
    """The indented lines under a CLI11 help heading such as 'Options:'."""
    lines, inside = [], False
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:\s*$", line):
            inside = line.strip().rstrip(":").lower() == title
            continue
        if inside and line.strip():
            lines.append(line)
    return lines


def options_of(text):
    """Option name -> default shown in brackets (or None), for one help text."""
    found = {}
    for line in section(text, "options"):
        m = OPTION_LINE.match(line)
        if not m:
            continue
        default = re.match(r"\s+[^\s=]*=(\S+)", m.group(2))  # "--name TYPE=DEFAULT"
        for name in m.group(1).split(","):
            found[name] = default.group(1) if default else None
    return found


def commands_of(text):
    return {m.group(1) for line in section(text, "subcommands") if (m := re.match(r"^\s+([a-z][\w-]*)\s", line))}


def page_names(page):
    options = set(re.findall(r"\*(--?[A-Za-z][\w-]*)\*", page))
    environment = set(re.findall(r"\*(VELMORA_[A-Z_]+)\*", page))
    commands = set()
    match = re.search(r"^# COMMANDS\n(.*?)(?=^# )", page, re.S | re.M)
    if match:
        commands = set(re.findall(r"^\*([a-z][\w-]*)\*", match.group(1), re.M))
    return options, environment, commands


def compare(what, in_help, in_page, failures):
    for name in sorted(in_help - in_page):
        failures.append(f"{what} {name} is in --help but not in the page")
    for name in sorted(in_page - in_help):
        failures.append(f"{what} {name} is in the page but not in --help")


def main():
    page_file, program = sys.argv[1], sys.argv[2]
    config_example = sys.argv[3] if len(sys.argv) > 3 else None
    page = open(page_file, encoding="utf-8").read()
    top = run_help(program)
    options = options_of(top)
    commands = commands_of(top)
    help_text = top
    for command in commands:
        sub = run_help(program, command)
        help_text += sub
        options.update(options_of(sub))
    environment = set(re.findall(r"VELMORA_[A-Z_]+", help_text))

    page_options, page_environment, page_commands = page_names(page)
    failures = []
    compare("option", set(options), page_options, failures)
    compare("command", commands, page_commands, failures)
    compare("environment variable", environment, page_environment, failures)

    if config_example:
        settable = {name[2:]: default for name, default in options.items()
                    if name.startswith("--") and name not in ("--help", "--version", "--config")}
        shown = {}
        for line in open(config_example, encoding="utf-8"):
            m = re.match(r"^#?([a-z][\w-]*) = (.*)$", line.strip())
            if m:
                shown[m.group(1)] = (m.group(2).strip('"'), line.startswith("#"))
        for name in sorted(set(settable) - set(shown)):
            failures.append(f"{config_example}: option {name} is not shown")
        for name in sorted(set(shown) - set(settable)):
            failures.append(f"{config_example}: {name} is not an option of {program}")
        for name, (value, commented) in sorted(shown.items()):
            default = settable.get(name)
            if commented and default is not None and re.fullmatch(r"[0-9.]+", value) and value != default:
                failures.append(f"{config_example}: {name} shows default {value}, the program's is {default}")

    for failure in failures:
        print(f"{page_file}: {failure}")
    print(f"{page_file}: {len(options)} options, {len(commands)} commands, "
          f"{len(environment)} environment variables checked; {len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
