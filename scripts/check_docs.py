#!/usr/bin/env python3
"""Checks that the commands the documents show as runnable still parse.

    check_docs.py --parser <norvacli_syntax_check> FILE...

A runnable block is a fenced code block whose info string holds the word
"runnable" (```sh runnable). Each such block must pass `bash -n`, and every
command of it that runs the utility (`norvacli ARGS`, `./run.sh cli ARGS`,
also behind `sudo`, variable assignments, `;`, `&&`, `||` and `|`) must be
accepted by the utility's own parser (the program given with --parser: it
builds the command without running it). A file without any runnable block
fails too, so a misspelt marker cannot pass everything unseen.

Before the files, the checker runs its own table of cases, so that a checker
that no longer catches a broken command fails as well.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)(```+|~~~+)(.*)$")
SEPARATORS = {";", "&&", "||", "|", "&", "(", ")", "|&", ";;"}


def runnable_blocks(text):
    """Yields (first line number, block text) of each runnable block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info = m.group(2), m.group(3).split()
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i])
            i += 1
        i += 1
        if "runnable" in info:
            yield start + 1, "\n".join(body) + "\n"


def logical_lines(block, first):
    """The block's lines with backslash continuations joined: (number, text)."""
    pending, number = "", first
    for offset, line in enumerate(block.split("\n")):
        if not pending:
            number = first + offset
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        yield number, pending + line
        pending = ""


def utility_commands(line):
    """The argument lists of the utility's invocations on one shell line."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words = list(lexer)
    simple, commands = [], []
    for word in words + [";"]:
        if word in SEPARATORS:
            commands.append(simple)
            simple = []
        else:
            simple.append(word)
    found = []
    for command in commands:
        while command and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", command[0]) or command[0] in ("sudo", "exec")):
            command = command[1:]
        if command and os.path.basename(command[0]) == "norvacli":
            found.append(command[1:])
        elif len(command) >= 2 and command[0] == "./run.sh" and command[1] == "cli":
            found.append(command[2:])
    return found


def check_text(name, text, parser):
    """Returns the list of faults of one document."""
    faults, blocks = [], 0
    for first, block in runnable_blocks(text):
        blocks += 1
        with tempfile.NamedTemporaryFile("w", suffix=".sh") as script:
            script.write(block)
            script.flush()
            shell = subprocess.run(["bash", "-n", script.name], capture_output=True, text=True)
        if shell.returncode != 0:
            message = shell.stderr.strip().replace(script.name, "block")
            faults.append(f"{name}:{first}: the block is no valid shell text: {message}")
            continue
        for number, line in logical_lines(block, first):
            try:
                invocations = utility_commands(line)
            except ValueError as e:
                faults.append(f"{name}:{number}: {e}")
                continue
            for arguments in invocations:
                result = subprocess.run([parser] + arguments, capture_output=True, text=True)
                if result.returncode != 0:
                    faults.append(f"{name}:{number}: norvacli {' '.join(arguments)}: {result.stderr.strip()}")
    if blocks == 0:
        faults.append(f"{name}: no runnable block (```sh runnable)")
    return faults


# The checker's own cases: a document and whether it must pass.
SELF_TEST = [
    ("a scan with its options", "```sh runnable\nnorvacli SCAN /srv/share /AI:DELETE /W:scan.log\n```\n", True),
    ("the utility behind run.sh, sudo and a separator",
     "```sh runnable\n./run.sh cli TASK on-access /STATE; echo $?\nsudo norvacli RTP /START && echo on\n```\n", True),
    ("a continued line", "```sh runnable\nnorvacli UPDATE http://mirror.lan/norva/ \\\n  /TIMEOUT:30\n```\n", True),
    ("an option value the command does not know", "```sh runnable\nnorvacli SCAN /srv/share /AI:NOSUCH\n```\n", False),
    ("an argument the command does not take", "```sh runnable\n./run.sh cli ROLLBACK now\n```\n", False),
    ("a command that does not exist", "```sh runnable\n./run.sh cli FROBNICATE\n```\n", False),
    ("options that exclude each other", "```sh runnable\nnorvacli UPDATE /srv/mirror /VR\n```\n", False),
    ("a broken command after a separator", "```sh runnable\ntrue && norvacli TASK x /NOSUCH\n```\n", False),
    ("shell text that does not parse", "```sh runnable\nif true; then echo\n```\n", False),
    ("no runnable block at all", "```sh\nnorvacli HELP\n```\n", False),
    ("a block not marked runnable is left alone",
     "```sh\nnorvacli SCAN /srv /AI:NOSUCH\n```\n```sh runnable\nnorvacli HELP SCAN\n```\n", True),
]


def self_test(parser):
    failed = []
    for title, text, passes in SELF_TEST:
        faults = check_text(title, text, parser)
        if (not faults) != passes:
            failed.append(f"self-test '{title}': expected {'no fault' if passes else 'a fault'}, got {faults}")
    return failed


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    arguments.add_argument("--parser", required=True, help="the norvacli_syntax_check program")
    arguments.add_argument("files", nargs="+")
    options = arguments.parse_args()
    faults = self_test(options.parser)
    for path in options.files:
        with open(path, encoding="utf-8") as f:
            faults += check_text(os.path.relpath(path), f.read(), options.parser)
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"check_docs: the runnable commands of {len(options.files)} documents parse")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
