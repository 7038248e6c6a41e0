#!/usr/bin/python3
"""Fails when a process that this checkout's tests started still runs.

Run by scripts/test and scripts/test-sanitized (on build/asan) once their
tests have ended, also when a step failed; it can also be run by hand after a
`ctest` of its own, with the folder to look in (default: the whole checkout;
a build folder narrows it to that build's tests):

    scripts/lib/leftover_processes.py [folder]

A process counts as the tests' when
  - its environment holds ZARVO_BUILD_DIR naming a folder inside that one
    (ctest gives every test that variable, zarvo_test's and
    zarvo_command_test's alike, and children inherit it, also the ones that
    leave their parent and end up under init), or
  - its program lies inside it (the stand-in service, the engine
    driver, the audio helper, the program itself, run from the build tree), or
  - its parent (or an earlier ancestor) counts, which takes in children that
    rebuild their environment from scratch (a browser's zygote and renderers).
Processes of other checkouts and everything else on the machine are left out,
so the check holds on a machine shared with other runs.

A process that is already ending (a browser's helpers a moment after their
parent was killed) gets a few seconds to go (ZARVO_LEFTOVER_GRACE, default
5). Whatever still runs after that is listed, with its pid, parent and
command line, and the exit status is 1.
"""
import os
import sys
import time

GRACE_SECONDS = float(os.environ.get("ZARVO_LEFTOVER_GRACE", "5"))


def own_lineage():
    """This process and its ancestors: the test command itself is no leftover."""
    pids = set()
    pid = os.getpid()
    while pid > 0 and pid not in pids:
        pids.add(pid)
        pid = parent_of(pid)
    return pids


def parent_of(pid):
    stat = stat_of(pid)
    return stat[1] if stat else 0


def stat_of(pid):
    """The process's state letter and its parent's pid, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        fields = stat[stat.rindex(b")") + 2:].split()
        return chr(fields[0][0]), int(fields[1])
    except (OSError, ValueError, IndexError):
        return None


def inside(path, root):
    return path == root or path.startswith(root + "/")


def is_ours(pid, root):
    marker = "ZARVO_BUILD_DIR="
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for entry in f.read().decode(errors="replace").split("\0"):
                if entry.startswith(marker) and inside(entry[len(marker):], root):
                    return True
    except OSError:
        pass
    try:
        return inside(os.readlink(f"/proc/{pid}/exe"), root)
    except OSError:
        return False


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().rstrip(b"\0").split(b"\0")
        return " ".join(a.decode(errors="replace") for a in args)
    except OSError:
        return "?"


def leftovers(root, skip):
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        stat = stat_of(pid)
        # A zombie has ended already; its parent, if it is ours, is listed itself.
        if pid in skip or stat is None or stat[0] in ("Z", "X"):
            continue
        parents[pid] = stat[1]
    ours = {pid for pid in parents if is_ours(pid, root)}
    found = set()
    for pid in parents:
        line = []
        at = pid
        while at in parents and at not in ours and at not in found and at not in line:
            line.append(at)
            at = parents[at]
        if at in ours or at in found:
            found.update(line)
    return sorted(ours | found)


def main():
    root = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else
                            os.path.join(os.path.dirname(__file__), "..", ".."))
    skip = own_lineage()
    start = time.monotonic()
    found = leftovers(root, skip)
    ending = len(found)
    while found and time.monotonic() < start + GRACE_SECONDS:
        time.sleep(0.1)
        found = leftovers(root, skip)
    if not found:
        late = f" ({ending} were still ending, gone after {time.monotonic() - start:.1f} s)" if ending else ""
        print(f"leftover processes: none{late}")
        return 0
    print(f"leftover processes: {len(found)} started by the tests still run "
          f"{GRACE_SECONDS:g} s after they ended:")
    for pid in found:
        print(f"  pid {pid} (parent {parent_of(pid)}): {command_line(pid)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
