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

A runnable block whose info string also holds "checked" (```sh runnable
checked) is run as well, as written, in a sandbox that stands for a fresh
machine (a document's checked blocks in order, in one sandbox, each with
bash -e): the machine's folders the product and the documents use (/etc/norva,
/var/lib/norva, /var/log/norva, /srv, /var/lib/clamav, ...) are rewritten to
folders of a temporary root laid out as a fresh installation, with a small
generated signature folder in place of freshclam's /var/lib/clamav; the
current folder is a checkout's after ./run.sh provisioned ./var, with the
documents' examples; `norvacli` and `./run.sh cli` are stand-ins that check
the command with the parser, that a folder named by /F: exists, and that a
folder given to UPDATE is a mirror whose index the configuration folder's
update.pub verifies (the installed /etc/norva for norvacli, ./var/etc/norva
for ./run.sh cli). Mark only blocks whose other commands stay inside those
folders.

Before the files, the checker runs its own table of cases, so that a checker
that no longer catches a broken command fails as well.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)(```+|~~~+)(.*)$")
SEPARATORS = {";", "&&", "||", "|", "&", "(", ")", "|&", ";;"}
VARIABLE_VALUE = re.compile(r"^(/[A-Za-z]+:)\$(?:[A-Za-z_][A-Za-z0-9_]*|\{[A-Za-z_][A-Za-z0-9_]*\})$")


def runnable_blocks(text, marker="runnable"):
    """Yields (first line number, block text) of each block whose info
    string holds `marker`."""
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
        if "runnable" in info and marker in info:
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
    # An option's value given by a shell variable ("/P:$pid") is known only
    # when the block runs: the parser sees a number in its place.
    return [[VARIABLE_VALUE.sub(r"\g<1>1", a) for a in arguments] for arguments in found]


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


# ---- Checked blocks: run in a sandbox that stands for a fresh machine ----

# The machine's folders a checked block may name, each rewritten into the
# sandbox's root. Longer names first, so that /etc/norva-publisher is not
# taken for /etc/norva.
MACHINE_FOLDERS = sorted(
    ["/etc/norva", "/etc/norva-publisher", "/var/lib/norva", "/var/lib/clamav", "/var/log/norva",
     "/var/crash/norva", "/run/norva", "/srv", "/usr/local/sbin", "/root"],
    key=len, reverse=True)
MACHINE_PATH = re.compile(r"(?<![\w./-])(" + "|".join(re.escape(f) for f in MACHINE_FOLDERS) + r")(?=$|[/\s\"'`;:)|&])",
                          re.MULTILINE)

# The stand-in of the utility: the parser's check, then what a fresh machine
# would refuse that the parser cannot see.
STAND_IN = r'''#!/usr/bin/env python3
import os, re, subprocess, sys
args = sys.argv[1:]
check = subprocess.run([os.environ["CHECK_DOCS_PARSER"], *args], capture_output=True, text=True)
if check.returncode != 0:
    sys.exit(f"norvacli {' '.join(args)}: {check.stderr.strip()}")
config = os.environ["CHECK_DOCS_CONFIG"]
for a in args:
    if a.upper().startswith("/F:") and not os.path.isdir(a[3:]):
        sys.exit(f"norvacli {' '.join(args)}: Specified folder doesn't exists: {a[3:]}")
if args and args[0].upper() == "UPDATE":
    for a in args[1:]:
        if not a.startswith("/") or re.fullmatch(r"/[A-Za-z]+(:[^/]*)?", a):
            continue  # an address or an option
        index = os.path.join(a, "index", "upindex.xml")
        key = os.path.join(config, "update.pub")
        if not os.path.isfile(index) or not os.path.isfile(key):
            sys.exit(f"norvacli UPDATE: {a} holds no index, or {key} is missing")
        verify = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key, "-rawin", "-in", index,
                                 "-sigfile", index + ".sig"], capture_output=True, text=True)
        if verify.returncode != 0:
            sys.exit(f"norvacli UPDATE: the index of {a} does not verify with {key}")
'''

RUN_SH_STAND_IN = """#!/bin/sh
[ "$1" = cli ] || exit 0
shift
CHECK_DOCS_CONFIG="$(cd "$(dirname "$0")" && pwd)/var/etc/norva" exec norvacli "$@"
"""


def make_sandbox(folder, repo, parser):
    """A fresh machine below `folder`: the root, a provisioned checkout as
    the current folder, the stand-ins. Returns (root, checkout, environment)."""
    root, checkout, bin_dir = (os.path.join(folder, name) for name in ("root", "checkout", "bin"))
    for path, mode in (("etc/norva", 0o755), ("var/lib/norva", 0o700), ("run/norva", 0o755), ("srv", 0o755),
                       ("root", 0o700), ("usr/local/sbin", 0o755), ("var/log", 0o755), ("var/crash", 0o755)):
        os.makedirs(os.path.join(root, path), exist_ok=True)
        os.chmod(os.path.join(root, path), mode)
    # freshclam's folder: signature databases and its own state.
    clamav = os.path.join(root, "var/lib/clamav")
    os.makedirs(os.path.join(clamav, "tmp.4f2a9c"))
    files = {
        "daily.ndb": "Norva.Test.Daily:0:*:6e6f7276612d6461696c792d74657374\n",
        "main.hdb": "44d88612fea8a8f36de82e1278abb02f:68:Norva.Test.Main\n",
        "freshclam.dat": "\x00\x01state",
        "tmp.4f2a9c/partial.ndb": "Norva.Test.Partial:0:*:00\n",
    }
    for name, content in files.items():
        with open(os.path.join(clamav, name), "w") as f:
            f.write(content)
    for path in ("var/etc/norva", "var/lib/norva", "var/run/norva"):
        os.makedirs(os.path.join(checkout, path))
    if repo and os.path.isdir(os.path.join(repo, "docs", "examples")):
        shutil.copytree(os.path.join(repo, "docs", "examples"), os.path.join(checkout, "docs", "examples"))
    os.makedirs(bin_dir)
    for path, text in ((os.path.join(bin_dir, "norvacli"), STAND_IN), (os.path.join(checkout, "run.sh"), RUN_SH_STAND_IN)):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    environment = dict(os.environ, HOME=os.path.join(root, "root"), CHECK_DOCS_PARSER=os.path.abspath(parser),
                       CHECK_DOCS_CONFIG=os.path.join(root, "etc/norva"),
                       PATH=os.pathsep.join([bin_dir, os.path.join(root, "usr/local/sbin"), os.environ.get("PATH", "")]))
    return root, checkout, environment


def run_checked(name, text, repo, parser):
    """Runs a document's checked blocks in one sandbox; their faults."""
    blocks = list(runnable_blocks(text, "checked"))
    if not blocks:
        return []
    faults = []
    with tempfile.TemporaryDirectory(prefix="check-docs.") as folder:
        root, checkout, environment = make_sandbox(folder, repo, parser)
        for first, block in blocks:
            script = MACHINE_PATH.sub(lambda m: root + m.group(1), block)
            result = subprocess.run(["bash", "-e", "-c", script], cwd=checkout, env=environment, capture_output=True,
                                    text=True, timeout=120)
            if result.returncode != 0:
                said = (result.stderr.strip() or result.stdout.strip()).replace(root, "")
                faults.append(f"{name}:{first}: the block fails on a fresh machine (exit {result.returncode}): {said}")
    return faults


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


def check_texts(documents, parser, repo=None):
    """The faults of each (name, text), in order; the checked blocks of a
    document that parses are run as well."""
    collected = [collect(name, text) for name, text in documents]
    everything = [arguments for _, commands in collected for _, arguments in commands]
    answers = iter(parse_all(parser, everything))
    results = []
    for (name, text), (faults, commands) in zip(documents, collected):
        faults = list(faults)
        for number, arguments in commands:
            message = next(answers)
            if message:
                faults.append(f"{name}:{number}: norvacli {' '.join(arguments)}: {message}")
        if not faults:
            faults += run_checked(name, text, repo, parser)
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
    ("an option value from a variable",
     "```sh runnable\npid=$(cat /run/norva/norvasrv.pid)\nnorvacli DUMP /SNAPSHOT /F:/var/lib/norva/Dumps /P:\"$pid\"\n```\n",
     True),
    ("a block of comments only", "```sh runnable\n# nothing to run\n```\n```sh runnable\nnorvacli HELP\n```\n", True),
    ("an unclosed quote in the second block",
     "```sh runnable\nnorvacli HELP\n```\n```sh runnable\necho 'open\n```\n", False),
    ("no runnable block at all", "```sh\nnorvacli HELP\n```\n", False),
    ("a block not marked runnable is left alone",
     "```sh\nnorvacli SCAN /srv /AI:NOSUCH\n```\n```sh runnable\nnorvacli HELP SCAN\n```\n", True),
    ("a checked trace folder that a fresh machine lacks",
     "```sh runnable checked\n./run.sh cli TRACE /ON /F:/var/log/norva /LVL:info\n```\n", False),
    ("a checked trace folder made first",
     "```sh runnable checked\nmkdir -p /var/log/norva\nnorvacli TRACE /ON /F:/var/log/norva\n```\n", True),
    ("a checked command that fails", "```sh runnable checked\ncat /etc/norva/update.pub\n```\n", False),
    ("the machine's folders are the sandbox's, and one block's files stay for the next",
     "```sh runnable checked\ntest -d /var/lib/clamav/tmp.4f2a9c && touch carried\n```\n"
     "```sh runnable checked\ntest -e carried\n```\n", True),
    ("a signed mirror the service of ./run.sh cannot verify (its key went to /etc/norva)",
     "```sh runnable checked\nopenssl genpkey -algorithm ed25519 -out update.key\n"
     "openssl pkey -in update.key -pubout -out /etc/norva/update.pub\nmkdir -p index\necho '<UpdateIndex/>' >index/upindex.xml\n"
     "openssl pkeyutl -sign -inkey update.key -rawin -in index/upindex.xml -out index/upindex.xml.sig\n"
     "norvacli UPDATE \"$PWD\"\n./run.sh cli UPDATE \"$PWD\"\n```\n", False),
]


def self_test(parser, repo):
    failed = []
    results = check_texts([(title, text) for title, text, _ in SELF_TEST], parser, repo)
    for (title, _, passes), faults in zip(SELF_TEST, results):
        if (not faults) != passes:
            failed.append(f"self-test '{title}': expected {'no fault' if passes else 'a fault'}, got {faults}")
    return failed


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    arguments.add_argument("--parser", required=True, help="the norvacli_syntax_check program")
    arguments.add_argument("files", nargs="+")
    options = arguments.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = self_test(options.parser, repo)
    documents = []
    for path in options.files:
        with open(path, encoding="utf-8") as f:
            documents.append((os.path.relpath(path), f.read()))
    for document_faults in check_texts(documents, options.parser, repo):
        faults += document_faults
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"check_docs: the runnable commands of {len(options.files)} documents parse, and their checked blocks run")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
