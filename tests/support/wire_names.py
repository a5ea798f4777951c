"""The protocol's names for the tests written in Python, read from the one header that
declares them (src/wire/include/wire/protocol.hpp), so that no name is written twice.

    from wire_names import OP, M, path
    svc.call(OP.write, {M.team: "t", M.tag: "g", M.key: "k", M.value: 1})
    b"POST " + path(OP.read).encode() + b" HTTP/1.1\\r\\n..."

OP holds the operations' names, M the request members', by the header's own identifiers
written in snake case (OP.refresh_status, M.app_code).
"""

import os
import re
import types

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "wire", "include", "wire",
                      "protocol.hpp")


def _snake(identifier):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", identifier).lower()


def _read(header):
    text = open(header, encoding="utf-8").read()
    prefix = re.search(r'kOperationPrefix = "([^"]+)"', text).group(1)
    identifiers = re.search(r"enum class Operation[^{]*\{([^}]*)\}", text).group(1).replace(" ", "").split(",")
    names = re.findall(r'"([^"]+)"', re.search(r"kNames\{([^}]*)\}", text).group(1))
    if len(identifiers) != len(names):
        raise RuntimeError(header + ": the operations and their names do not pair up")
    members = re.findall(r'inline constexpr std::string_view (\w+) = "([^"]+)";',
                         text[text.index("namespace member {"):text.index("}  // namespace member")])
    operations = types.SimpleNamespace(**{_snake(i): n for i, n in zip(identifiers, names)})
    return prefix, operations, types.SimpleNamespace(**{_snake(i): n for i, n in members})


PREFIX, OP, M = _read(HEADER)


def path(operation):
    """The path an operation (one of OP's names) is posted to."""
    if operation not in vars(OP).values():
        raise ValueError("not an operation: %r" % operation)
    return PREFIX + operation
