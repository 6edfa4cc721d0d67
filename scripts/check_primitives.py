#!/usr/bin/env python3
"""Fails when a primitive the project keeps in one place is written again.

    scripts/check_primitives.py [source-dir]

Each primitive has one home; the product's own code (everything outside
tests/, testing/, bench/ and fuzz/ folders) uses it from there:

  descriptor owner   platform/io/include/platform/fd.h (platform::UniqueFd):
                     no other class keeps a raw descriptor member that it
                     closes itself ("int fd_ = -1;" and the like)
  WriteAll/ReadAll   platform/io (platform::WriteAll, platform::ReadAll): no
                     other function of those names; a caller that wants an
                     exception wraps the home's function under another name
  narrowing          platform/text (ToUtf8/FromUtf8) and quenta's text.h
                     (to_narrow/to_wide, the library's own interface): no
                     other conv_to_char, ToNarrow, WideToUtf8 or the like
  clocks             platform/types/include/platform/clock.h (UnixSeconds,
                     MonotonicMs): no other reading of a clock's epoch count
  own account        platform/identity (ProcessUid): no geteuid() in code,
                     which on a thread acting for a caller answers the
                     caller; only where the asking thread's own rights are
                     the question (the files listed with the rule)
  durable write      platform/io/include/platform/durable_file.h
                     (WriteFileDurably, SyncFolder): no other fsync or
                     fdatasync of a file or a folder; only where a file is
                     written another way than whole and renamed (the files
                     listed with the rule)

Prints each finding as "file:line: what" and exits 1 when there is any.
"""

import os
import re
import sys

SKIPPED_PARTS = {"tests", "testing", "bench", "fuzz"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")

RULES = [
    (
        "a descriptor kept raw by a class: hold it in platform::UniqueFd",
        re.compile(r"^\s*int\s+\w*fd\w*_\s*(=\s*-1|\{\s*-1\s*\})\s*;"),
        {"platform/io/include/platform/fd.h"},
    ),
    (
        "a second WriteAll/ReadAll: use platform::WriteAll/ReadAll (platform/io.h)",
        re.compile(r"^\s*(?:static\s+|inline\s+)*[\w:<>]+[\s*&]+(WriteAll|ReadAll)\s*\(\s*int\b"),
        {"platform/io/src/io.cpp", "platform/io/include/platform/io.h"},
    ),
    (
        "a second narrowing helper: use platform::text::ToUtf8 (or quenta's to_narrow)",
        re.compile(
            r"^\s*(?:static\s+|inline\s+)*std::string\s+"
            r"(conv_to_char|ToNarrow|WideToUtf8|WideToNarrow|NarrowOf|to_narrow|ToUtf8)\s*\("),
        {
            "platform/text/include/platform/text.h",
            "platform/text/src/text.cpp",
            "extlib/quenta/util/include/quenta/util/text.h",
            "extlib/quenta/util/src/text.cpp",
        },
    ),
    (
        "a second clock helper: use platform::clock::UnixSeconds/MonotonicMs",
        re.compile(r"(system_clock|steady_clock)::now\(\)\s*\.\s*time_since_epoch\(\)"),
        {"platform/types/include/platform/clock.h"},
    ),
    (
        "the process's own account from geteuid(): use platform::identity::ProcessUid()",
        re.compile(r"^(?!\s*//).*\bgeteuid\s*\("),
        {
            # The asking thread's own rights: managing a service, creating a
            # group, the owner of the file the thread itself creates.
            "platform/service/src/control_files.cpp",
            "platform/security/src/descriptor.cpp",
            "blgate/src/qb_objects.cpp",
            # The account the kernel names as the caller of the thread's
            # requests, as the request names it too.
            "vesk/src/script_context.cpp",
            "norvaperf/src/perf_provider.cpp",
            # The tray, which acts for nobody: its lock folder's owner.
            "trayapp/src/instances.cpp",
        },
    ),
    (
        "a file synced by hand: write it with platform::io::WriteFileDurably (platform/durable_file.h)",
        re.compile(r"^(?!\s*//).*\b(fsync|fdatasync|syncfs)\s*\("),
        {
            "platform/io/src/durable_file.cpp",
            # An object file that its lock holds while it is written in
            # parts, then named without replacing anything.
            "qb/src/qb.cpp",
            # A core dump written into the descriptor it is given.
            "platform/dump/src/core_writer.cpp",
        },
    ),
]


def sources(top):
    for folder, subfolders, files in os.walk(top):
        rel = os.path.relpath(folder, top)
        parts = [] if rel == "." else rel.split(os.sep)
        if parts and (parts[0].startswith(".") or parts[0].startswith("build")):
            subfolders[:] = []
            continue
        if SKIPPED_PARTS.intersection(parts):
            subfolders[:] = []
            continue
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(rel, name) if parts else name


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    findings = []
    for rel in sorted(sources(top)):
        rel_posix = rel.replace(os.sep, "/")
        with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            for what, pattern, homes in RULES:
                if rel_posix not in homes and pattern.search(line):
                    findings.append(f"{rel_posix}:{number}: {what}")
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_primitives: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
