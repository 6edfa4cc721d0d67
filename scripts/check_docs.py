#!/usr/bin/env python3
"""Checks that the commands the documents show as runnable still parse.

    check_docs.py --parser <norvacli_syntax_check> FILE...

A runnable block is a fenced code block whose info string holds the word
"runnable" (```sh runnable). Each such block must pass `bash -n`, and every
command of it that runs the utility (`norvacli ARGS`, `./run.sh cli ARGS`,
also behind `sudo`, variable assignments, `;`, `&&`, `||` and `|`) must be
accepted by the utility's own parser (the program given with --parser: it
builds each command without running it; all of a document's commands go to
one run of it). A file without any runnable block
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


def shell_faults(name, blocks):
    """bash -n on the blocks: one run for all of them (each as a function
    body), and only when that fails one run per block, to name the block."""
    def syntax_error(text):
        with tempfile.NamedTemporaryFile("w", suffix=".sh") as script:
            script.write(text)
            script.flush()
            result = subprocess.run(["bash", "-n", script.name], capture_output=True, text=True)
        return result.stderr.strip().replace(script.name, "block") if result.returncode != 0 else None

    whole = "".join(f"__block_{i}() {{\n:\n{block}\n}}\n" for i, (_, block) in enumerate(blocks))
    if not blocks or syntax_error(whole) is None:
        return set(), []
    bad, faults = set(), []
    for first, block in blocks:
        message = syntax_error(block)
        if message is not None:
            bad.add(first)
            faults.append(f"{name}:{first}: the block is no valid shell text: {message}")
    if not faults:  # only the blocks together break (one closes what another opened)
        faults.append(f"{name}: the runnable blocks are no valid shell text together")
    return bad, faults


def collect(name, text):
    """A document's faults found without the parser, and its utility commands
    as (line number, arguments)."""
    blocks = list(runnable_blocks(text))
    bad, faults = shell_faults(name, blocks)
    commands = []
    for first, block in blocks:
        if first in bad:
            continue
        for number, line in logical_lines(block, first):
            try:
                commands += [(number, arguments) for arguments in utility_commands(line)]
            except ValueError as e:
                faults.append(f"{name}:{number}: {e}")
    if not blocks:
        faults.append(f"{name}: no runnable block (```sh runnable)")
    return faults, commands


def parse_all(parser, commands):
    """The parser's answer for each argument list: "" when it is accepted,
    else its message. One run of the parser for all of them."""
    if not commands:
        return []
    for arguments in commands:
        if any("\t" in a or "\n" in a for a in arguments):
            raise ValueError(f"a tab or a line break in an argument: {arguments}")
    lines = "".join("\t".join(arguments) + "\n" for arguments in commands)
    result = subprocess.run([parser, "--batch"], input=lines, capture_output=True, text=True)
    answers = result.stdout.split("\n")[: len(commands)]
    if result.returncode != 0 or len(answers) != len(commands) or not all(
        a == "ok" or a.startswith("error\t") for a in answers
    ):
        raise RuntimeError(f"{parser} --batch failed: {result.stderr.strip()}")
    return ["" if a == "ok" else a.partition("\t")[2] for a in answers]


def check_texts(documents, parser):
    """The faults of each (name, text), in order."""
    collected = [collect(name, text) for name, text in documents]
    everything = [arguments for _, commands in collected for _, arguments in commands]
    answers = iter(parse_all(parser, everything))
    results = []
    for (name, _), (faults, commands) in zip(documents, collected):
        faults = list(faults)
        for number, arguments in commands:
            message = next(answers)
            if message:
                faults.append(f"{name}:{number}: norvacli {' '.join(arguments)}: {message}")
        results.append(faults)
    return results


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
    ("a block of comments only", "```sh runnable\n# nothing to run\n```\n```sh runnable\nnorvacli HELP\n```\n", True),
    ("an unclosed quote in the second block",
     "```sh runnable\nnorvacli HELP\n```\n```sh runnable\necho 'open\n```\n", False),
    ("no runnable block at all", "```sh\nnorvacli HELP\n```\n", False),
    ("a block not marked runnable is left alone",
     "```sh\nnorvacli SCAN /srv /AI:NOSUCH\n```\n```sh runnable\nnorvacli HELP SCAN\n```\n", True),
]


def self_test(parser):
    failed = []
    results = check_texts([(title, text) for title, text, _ in SELF_TEST], parser)
    for (title, _, passes), faults in zip(SELF_TEST, results):
        if (not faults) != passes:
            failed.append(f"self-test '{title}': expected {'no fault' if passes else 'a fault'}, got {faults}")
    return failed


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    arguments.add_argument("--parser", required=True, help="the norvacli_syntax_check program")
    arguments.add_argument("files", nargs="+")
    options = arguments.parse_args()
    faults = self_test(options.parser)
    documents = []
    for path in options.files:
        with open(path, encoding="utf-8") as f:
            documents.append((os.path.relpath(path), f.read()))
    for document_faults in check_texts(documents, options.parser):
        faults += document_faults
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"check_docs: the runnable commands of {len(options.files)} documents parse")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
