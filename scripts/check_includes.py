#!/usr/bin/env python3
"""Checks that each folder includes only the folders it may (scripts/include_edges.txt).

Every `#include "..."` and `#include <quenlo/...>` in the project's sources is resolved the way
the build resolves it (next to the including file first, then the include roots the targets
give) and mapped to its folder: src/<x>/... is `src/x`, include/quenlo/ is the public API
`include/quenlo`, the generated interface (idl/...) is a leaf anyone may include, and the other
top folders (sim, tools/quenlo, python, examples, tests/<x>, bench, fuzz) stand for themselves.
An include inside one folder is always allowed.

The same run checks that the library stays portable outside its system files: in src/, only
the platform's system sources (src/platform/NAME_posix.cpp and NAME_win32.cpp, each beside its
service's header src/platform/NAME.h) may include a header that POSIX has and the C and C++
standards do not (<unistd.h>, <poll.h>, <termios.h>, <sys/...>, ...; the Windows C runtime
has some of the same names). So the services' headers carry no POSIX types, and a second
system adds its own NAME_<system>.cpp files and changes no header.

  check_includes.py                    fails with one line for each include no rule allows
  check_includes.py --table            prints the edges between folders, with their counts
  check_includes.py --stale            prints the "still to go" entries nothing needs any more,
                                       and the allowed edges no include uses
  check_includes.py --update-still-to-go
                                       rewrites the "still to go" section to what is there now
                                       (drops stale entries; adds none: a new one is a choice)
"""

import argparse
import collections
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
EDGES = os.path.join(ROOT, "scripts", "include_edges.txt")
SCANNED = ["src", "include", "sim", "tools", "python", "examples", "tests", "bench", "fuzz"]
SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".c", ".inc")
# Where the targets let a quoted include be found, in the order a file's own folder is tried
# before them (CMakeLists.txt: src/ and include/ for the library, the top folder for the
# simulator, the fuzz targets and the command's folder, tests/ for the tests' support).
INCLUDE_ROOTS = ["src", "include", ".", "tests", "src/com/png", "tools/quenlo"]
IDL = "idl"  # generated into the build tree from src/com/quenlo.idl
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<(quenlo/[^>]+)>)')
STILL_TO_GO = "[still to go]"
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# Headers of POSIX (and of the systems it runs on) that neither C nor C++ has.
POSIX_HEADERS = {
    "aio.h", "arpa/inet.h", "cpio.h", "dirent.h", "dlfcn.h", "fcntl.h", "fmtmsg.h", "fnmatch.h",
    "ftw.h", "glob.h", "grp.h", "iconv.h", "langinfo.h", "libgen.h", "monetary.h", "mqueue.h",
    "ndbm.h", "net/if.h", "netdb.h", "nl_types.h", "poll.h", "pthread.h", "pty.h", "pwd.h",
    "regex.h", "sched.h", "search.h", "semaphore.h", "spawn.h", "strings.h", "syslog.h", "tar.h",
    "termios.h", "ulimit.h", "unistd.h", "utime.h", "utmpx.h", "wordexp.h",
}
POSIX_PREFIXES = ("sys/", "netinet/", "arpa/", "linux/", "asm/", "X11/")
SYSTEM_SOURCE = re.compile(r"^src/platform/([a-z0-9_]+)_(?:posix|win32)\.cpp$")


def folder_of(path):
    """The folder a project file belongs to, for the rules."""
    parts = path.split("/")
    if parts[0] in ("src", "tests", "tools", "include") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def resolve(source, name):
    """The project file (relative to ROOT) an include names, IDL for the generated interface,
    or None when it is none of the project's (a system or third-party header)."""
    candidates = [os.path.join(os.path.dirname(source), name)]
    candidates += [os.path.join(root, name) for root in INCLUDE_ROOTS]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    if name.startswith(IDL + "/"):
        return IDL
    return None


def sources():
    for top in SCANNED:
        for directory, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("corpus", "__pycache__"))
            for file in sorted(files):
                if file.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, file), ROOT)


def includes():
    """(file, line number, include as written, file it names) for every cross-folder include."""
    for source in sources():
        with open(os.path.join(ROOT, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1) or match.group(2)
                target = resolve(source, name)
                if target is None:
                    if match.group(2):
                        yield source, number, name, None  # <quenlo/...> that is not there
                    continue
                yield source, number, name, target


def read_rules():
    """The allowed folder edges, and the files allowed an edge that is still to go."""
    edges, files = {}, {}
    section = edges
    with open(EDGES, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            rule = line.split("#", 1)[0].strip()
            if not rule:
                continue
            if rule == STILL_TO_GO:
                section = files
                continue
            if "->" not in rule:
                sys.exit(f"{EDGES}:{number}: expected 'from -> to', got {line.strip()!r}")
            source, target = (side.strip() for side in rule.split("->", 1))
            section[(source, target)] = number
    return edges, files


def edge_of(source, target):
    return folder_of(source), (IDL if target == IDL else folder_of(target))


def posix_header(name):
    return name in POSIX_HEADERS or name.startswith(POSIX_PREFIXES)


def check_portable():
    """Failures: POSIX headers in src/ outside the platform's system sources, and system sources
    without their service's header."""
    failures = 0
    for source in sources():
        if not source.startswith("src/"):
            continue
        system = SYSTEM_SOURCE.match(source)
        if system:
            header = f"src/platform/{system.group(1)}.h"
            if not os.path.isfile(os.path.join(ROOT, header)):
                print(f"{source}: a system source with no service header {header}")
                failures += 1
            continue
        with open(os.path.join(ROOT, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = SYSTEM_INCLUDE.match(line)
                if match and posix_header(match.group(1)):
                    print(f"{source}:{number}: #include <{match.group(1)}>: a POSIX header, "
                          f"allowed in src/ only in src/platform/NAME_posix.cpp or NAME_win32.cpp "
                          f"(the system side "
                          f"of a platform service); headers and portable code stay free of it")
                    failures += 1
    return failures


def check():
    edges, files = read_rules()
    failures = check_portable()
    for source, number, name, target in includes():
        if target is None:
            print(f"{source}:{number}: #include <{name}>: no such public header in include/")
            failures += 1
            continue
        start, end = edge_of(source, target)
        if start == end or end == IDL or (start, end) in edges or (source, end) in files:
            continue
        if any(to == end and folder_of(f) == start for f, to in files):
            rule = f"{start} -> {end} is still to go: no new file may add it"
        else:
            rule = f"{start} may not include {end}"
        print(f'{source}:{number}: #include "{name}": {rule} (scripts/include_edges.txt)')
        failures += 1
    return 1 if failures else 0


def table():
    counts = collections.Counter()
    for source, _, _, target in includes():
        if target is None:
            continue
        start, end = edge_of(source, target)
        if start != end:
            counts[(start, end)] += 1
    width = max(len(start) for start, _ in counts)
    print(f"{'from':<{width}}  {'to':<16} includes")
    for (start, end), count in sorted(counts.items()):
        print(f"{start:<{width}}  {end:<16} {count}")


def used_file_edges():
    return {(source, edge_of(source, target)[1]) for source, _, _, target in includes() if target}


def stale():
    _, files = read_rules()
    used = used_file_edges()
    return [edge for edge in files if edge not in used]


def update_still_to_go():
    gone = set(stale())
    with open(EDGES, encoding="utf-8") as text:
        lines = text.readlines()
    kept, section = [], False
    for line in lines:
        rule = line.split("#", 1)[0].strip()
        if rule == STILL_TO_GO:
            section = True
        elif section and "->" in rule:
            source, target = (side.strip() for side in rule.split("->", 1))
            if (source, target) in gone:
                continue
        kept.append(line)
    with open(EDGES, "w", encoding="utf-8") as text:
        text.writelines(kept)
    for source, target in sorted(gone):
        print(f"dropped {source} -> {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--table", action="store_true", help="print the edges between folders")
    group.add_argument("--stale", action="store_true", help="print still-to-go entries unused")
    group.add_argument("--update-still-to-go", action="store_true",
                       help="drop the still-to-go entries nothing needs any more")
    arguments = parser.parse_args()
    if arguments.table:
        table()
    elif arguments.stale:
        for source, target in stale():
            print(f"{source} -> {target}")
        edges, _ = read_rules()
        used = {edge_of(source, target) for source, _, _, target in includes() if target}
        for start, end in edges:
            if (start, end) not in used:
                print(f"{start} -> {end}  (an allowed edge no include uses)")
    elif arguments.update_still_to_go:
        update_still_to_go()
    else:
        return check()
    return 0


if __name__ == "__main__":
    sys.exit(main())
