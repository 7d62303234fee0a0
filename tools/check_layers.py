#!/usr/bin/env python3
"""Checks the include graph of the library code against the layering.

Every folder may include headers of its own folder and of the folders listed
for it below, nothing else; system headers of the operating system (POSIX,
Linux) appear only under platform/. Tests, test doubles, benchmarks and fuzz
targets are left out: they may play an outside peer with the system calls.

usage: check_layers.py [SOURCE_DIR]     exit status 1 on any violation
"""
import os
import re
import sys

# What each folder may include besides itself. The order is the layering:
# platform <- common <- serial, screen, outbound, protocols, ... <- config
# (netmail packs into the outbound: it sits above it)
# <- nodelist <- session <- core <- the programs.
LOWER = {
    "platform": [],
    "common": ["platform"],
    "serial": ["common", "platform"],
    "screen": ["common", "platform"],
    "outbound": ["common", "platform"],
    "nodelist": ["config", "screen", "common", "platform"],
    "netmail": ["outbound", "common", "platform"],
    "events": ["common", "platform"],
    "freq": ["netmail", "outbound", "common", "platform"],
    "config": ["screen", "common", "platform"],
    "protocols": ["common", "platform"],
    "session": ["protocols", "outbound", "serial", "common", "platform"],
    "core": ["session", "protocols", "config", "outbound", "screen", "serial", "nodelist",
             "netmail", "events", "freq", "common", "platform", "lang"],
    "knc": ["config", "nodelist", "outbound", "common", "platform"],
    "attach": ["config", "nodelist", "netmail", "outbound", "common", "platform"],
}

# Headers of the operating system: only platform/ includes them.
OS_HEADER = re.compile(
    r"^(unistd|fcntl|termios|poll|signal|semaphore|dirent|pwd|grp|netdb|pty|spawn|"
    r"sys/.*|netinet/.*|arpa/.*|linux/.*)\.h$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TEST_FILE = re.compile(r"(_test|_bench|_fuzz|_demo|test_support)\.(cc|h)$")


def is_test(rel):
    parts = rel.split("/")
    return "testing" in parts or "tests" in parts or bool(TEST_FILE.search(parts[-1]))


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), ".."))
    bad = []
    checked = 0
    for folder, lower in LOWER.items():
        root = os.path.join(top, folder)
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, top)
                if is_test(rel):
                    continue
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, header = m.groups()
                        where = f"{rel}:{number}: "
                        if kind == "<":
                            if folder != "platform" and OS_HEADER.match(header):
                                bad.append(where + f"system header <{header}> outside platform/")
                        else:
                            target = header.split("/")[0]
                            # lang/ holds the generated names of the language
                            # messages: constants any folder may use.
                            if target != folder and target != "lang" and target not in lower:
                                bad.append(where + f'"{header}": {folder}/ may not reach {target}/')
    for line in bad:
        print(line)
    print(f"check_layers: {checked} files, {len(bad)} violations")
    return 1 if bad or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
