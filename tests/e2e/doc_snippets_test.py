#!/usr/bin/env python3
"""Every C++ block of a page must stand, line for line, in one of the example programs, so
that the page shows only code that is compiled and run (each example has a test of its
own). Lines are compared without their indentation and trailing blanks.

doc_snippets_test.py PAGE EXAMPLE_SOURCE...
"""
import re
import sys


def blocks(text):
    return [b.strip("\n").splitlines() for b in re.findall(r"^```cpp\n(.*?)^```$", text, re.S | re.M)]


def normal(lines):
    return [line.strip() for line in lines]


def contains(haystack, needle):
    return any(haystack[i:i + len(needle)] == needle for i in range(len(haystack) - len(needle) + 1))


def main():
    page, sources = sys.argv[1], sys.argv[2:]
    examples = {path: normal(open(path, encoding="utf-8").read().splitlines()) for path in sources}
    found = blocks(open(page, encoding="utf-8").read())
    if not found:
        print(f"FAIL: no C++ block in {page}")
        return 1
    missing = 0
    for block in found:
        if not any(contains(lines, normal(block)) for lines in examples.values()):
            missing += 1
            print(f"FAIL: this block of {page} is in no example:\n" + "\n".join(block) + "\n")
    if missing:
        return 1
    print(f"{page}: all {len(found)} C++ blocks stand in the examples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
