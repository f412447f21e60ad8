#!/usr/bin/python3
"""The commands of README.md, CONTRIBUTING.md and docs/*.md, kept from going stale.

  check_commands.py ROOT

A fenced block whose info string is "sh test" is run from ROOT, one command line at a time (a line
ending in a backslash goes on), with bash -o pipefail; each must end with status 0. Every line of
a plain "sh" block is checked without running it: a make rule it names exists and `make -n`
accepts the line; a program named by a path (scripts/..., build/host/...) exists; no program of
this project is named bare (board-emulator rather than build/host/board-emulator). Every
relative link of the pages points at a file that exists.
"""

import glob
import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^```(.*)$")
LINK = re.compile(r"\]\(([^)\s]+)\)")
# Words that end one command and start the next.
SEPARATORS = {"&&", "||", "|", ";", "&", "(", ")"}


def pages(root):
    found = [os.path.join(root, "README.md"), os.path.join(root, "CONTRIBUTING.md")]
    found += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return [p for p in found if os.path.exists(p)]


def blocks(path):
    """(info string, first line number, command lines) of each fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out, info, start, body = [], None, 0, []
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line)
        if m and info is None:
            info, start, body = m.group(1).strip(), number + 1, []
        elif m:
            out.append((info, start, body))
            info = None
        elif info is not None:
            body.append(line)
    return out


def command_lines(body, start):
    """Joins continued lines; drops blank ones. Yields (line number, text)."""
    pending, first = "", None
    for offset, line in enumerate(body):
        if first is None:
            first = start + offset
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        text = (pending + line).strip()
        if text:
            yield first, text
        pending, first = "", None


def commands(text):
    """The word lists of the commands on a line, without leading VAR=value assignments."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars="|&;()")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    current, out = [], []
    for word in lexer:
        if word in SEPARATORS:
            out.append(current)
            current = []
        else:
            current.append(word)
    out.append(current)
    result = []
    for words in out:
        while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
            words = words[1:]
        if words:
            result.append(words)
    return result


def project_programs(root):
    """Names a page must not use bare: the scripts and the programs the build makes."""
    names = {os.path.basename(p) for p in glob.glob(os.path.join(root, "scripts", "*"))
             if os.path.isfile(p) and os.access(p, os.X_OK)}
    return names | {"board-emulator", "firmware-host", "read-sensor", "measure-memory"}


def make_rules(root):
    text = open(os.path.join(root, "Makefile"), encoding="utf-8").read()
    return set(re.findall(r"^([a-z][a-z-]*):", text, re.M))


class Checker:
    def __init__(self, root):
        self.root = root
        self.failures = []
        self.ran = 0
        self.checked = 0
        self.rules = make_rules(root)
        self.bare = project_programs(root)

    def fail(self, where, message):
        self.failures.append("%s: %s" % (where, message))

    def check_static(self, where, text):
        try:
            parsed = commands(text)
        except ValueError as e:
            self.fail(where, "cannot be split into words (%s): %s" % (e, text))
            return
        for words in parsed:
            program = words[0]
            self.checked += 1
            if program == "make":
                self.check_make(where, words, text)
            elif "/" in program:
                if not os.path.exists(os.path.join(self.root, program)):
                    self.fail(where, "%s does not exist (after the build)" % program)
            elif program in self.bare:
                self.fail(where, "%s named bare; write the path it has from the repository "
                                 "root (scripts/%s or build/host/%s)" % (program, program, program))

    def check_make(self, where, words, text):
        targets = [w for w in words[1:] if "=" not in w and not w.startswith("-")]
        for t in targets:
            if t not in self.rules:
                self.fail(where, "make %s: no such rule in the Makefile" % t)
        if all(t in self.rules for t in targets):
            # Not under the make that runs the tests: its job server and level stay out.
            env = {k: v for k, v in os.environ.items()
                   if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
            proc = subprocess.run(["make", "-n", "-s", "-C", self.root] + words[1:], env=env,
                                  capture_output=True, text=True, timeout=60)
            if proc.returncode != 0:
                self.fail(where, "make -n refuses '%s': %s" % (text, proc.stderr.strip()))

    def run(self, where, text):
        self.ran += 1
        proc = subprocess.run(["bash", "-o", "pipefail", "-c", text], cwd=self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        if proc.returncode != 0:
            tail = proc.stderr.decode(errors="replace").strip().splitlines()[-5:]
            self.fail(where, "'%s' ended with status %d:\n    %s" %
                      (text, proc.returncode, "\n    ".join(tail)))

    def check_links(self, path):
        text = open(path, encoding="utf-8").read()
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            file_part = target.split("#", 1)[0]
            if not os.path.exists(os.path.join(os.path.dirname(path), file_part)):
                self.fail(os.path.relpath(path, self.root), "link to %s: no such file" % target)

    def page(self, path):
        name = os.path.relpath(path, self.root)
        self.check_links(path)
        for info, start, body in blocks(path):
            words = info.split()
            if not words or words[0] != "sh":
                continue
            runnable = words[1:] == ["test"]
            for number, text in command_lines(body, start):
                where = "%s:%d" % (name, number)
                self.check_static(where, text)
                if runnable:
                    self.run(where, text)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    checker = Checker(root)
    found = pages(root)
    for path in found:
        checker.page(path)
    for f in checker.failures:
        print("FAIL " + f)
    print("docs: %d pages, %d commands checked, %d run, %d failure(s)" %
          (len(found), checker.checked, checker.ran, len(checker.failures)))
    if checker.ran == 0:
        print("FAIL no runnable (sh test) command found")
        return 1
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
