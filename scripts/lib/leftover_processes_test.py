#!/usr/bin/python3
"""The leftover check (leftover_processes.py) against processes left on purpose.

    leftover_processes_test.py BUILD_DIR

For each way a test starts a process that outlives it, a process is started
that way under a scratch folder of its own inside BUILD_DIR; the check,
narrowed to that folder, must list it, and must leave out a process that is
not the tests'. Narrowed so, it never sees the processes of the tests that
run beside this one, and the suite's own check never sees these.

Every planted process waits on a pipe that only this program writes to, and
ends when that pipe closes: at the end of each case, and also when this program is
killed. Each case waits until its processes have gone.

A second check: every test that ctest knows in BUILD_DIR runs with the mark
(ZARVO_BUILD_DIR) in its environment, which is what the first relies on.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leftover_processes.py")
MARK = "ZARVO_BUILD_DIR"
# How long a planted process may take to end once its pipe has closed.
END_SECONDS = 10

# What each planted process runs: it says its pid once it has become what it
# is (its program, its environment), then waits for the pipe's end.
LIVE = "'echo $$ >&4; exec 4>&-; read line <&3'"

# The ways, each a shell script run with the case's folder in $ROOT, the pipe
# on descriptor 3 and descriptor 4 for the pids, one a line, of the processes
# that must (or must not) be listed. `marked`: the script runs with the mark
# naming the case's folder (or, as a suffix, a folder beside it); `listed`:
# whether the check must list them.
WAYS = [
    {
        "name": "a test's child that outlives the test (reparented when the test ends)",
        "marked": True,
        "listed": True,
        "script": f"sh -c {LIVE} &",
    },
    {
        "name": "a daemon: a session of its own, its starter gone (a sound server, a crash handler)",
        "marked": True,
        "listed": True,
        "script": f"setsid -f sh -c {LIVE}",
    },
    {
        "name": "a program that rebuilds its environment from nothing, below a marked parent "
                "(a browser's zygote and renderers)",
        "marked": True,
        "listed": True,
        # The shell stays, as the browser does; both are listed.
        "script": f"env -i /bin/sh -c {LIVE} & echo $$ >&4; exec 4>&-; wait",
    },
    {
        "name": "a program of the build, run without the mark (the stand-in service by hand)",
        "marked": False,
        "listed": True,
        "script": f'cp /bin/sh "$ROOT/zarvo-stand-in"; "$ROOT/zarvo-stand-in" -c {LIVE} &',
    },
    {
        "name": "a process of no test: no mark, a program from elsewhere",
        "marked": False,
        "listed": False,
        "script": f"sh -c {LIVE} &",
    },
    {
        "name": "a process of another build whose folder's name starts with this one's",
        "marked": "-other",
        "listed": False,
        "script": f"sh -c {LIVE} &",
    },
]


def pids_in(text):
    return [int(word) for word in text.split()]


def listed_by_check(root):
    """The check's exit status and the pids it lists, narrowed to root."""
    env = dict(os.environ, ZARVO_LEFTOVER_GRACE="0")
    run = subprocess.run([CHECK, root], env=env, capture_output=True, text=True, timeout=60)
    listed = [int(line.split()[1]) for line in run.stdout.splitlines() if line.startswith("  pid ")]
    return run.returncode, listed, run.stdout


class Planted:
    """The processes one way starts, ended (and waited for) on leaving."""

    def __init__(self, way, root):
        self.way, self.root = way, root
        self.write_end = None
        self.starter = None
        self.pids = []
        self.pidfds = []

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._end()
            raise
        return self

    def __exit__(self, *exc):
        self._end()
        return False

    def _start(self):
        read_end, self.write_end = os.pipe()
        env = {k: v for k, v in os.environ.items() if k != MARK}
        env["ROOT"] = self.root
        if self.way["marked"] is True:
            env[MARK] = self.root
        elif self.way["marked"]:
            env[MARK] = self.root + self.way["marked"]
        # The pipe's end moves to descriptor 3, the output to 4.
        moves = "" if read_end == 3 else f"3<&{read_end} {read_end}<&- "
        script = f"exec {moves}4>&1 >/dev/null; " + self.way["script"]
        try:
            self.starter = subprocess.Popen(["sh", "-c", script], env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, pass_fds=(read_end,))
        finally:
            os.close(read_end)
        # The output ends once every planted process has said its pid.
        with self.starter.stdout:
            self.pids = pids_in(self.starter.stdout.read().decode())
        self.pidfds = [os.pidfd_open(pid) for pid in self.pids]

    def _end(self):
        if self.write_end is not None:
            os.close(self.write_end)  # every planted process waits for the other end
            self.write_end = None
        try:
            self._wait_for_planted()
        finally:
            for fd in self.pidfds:
                os.close(fd)
            self.pidfds = []
            if self.starter is not None:
                try:
                    self.starter.wait(timeout=END_SECONDS)
                except subprocess.TimeoutExpired:
                    self.starter.kill()
                    self.starter.wait()
                    raise

    def _wait_for_planted(self):
        # A pidfd turns readable when its process has ended.
        poll = select.poll()
        for fd in self.pidfds:
            poll.register(fd, select.POLLIN)
        waiting = set(self.pidfds)
        late = False
        while waiting:
            ready = poll.poll(END_SECONDS * 1000)
            if not ready:
                if late:
                    break
                late = True
                for fd in waiting:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
            for fd, _ in ready:
                poll.unregister(fd)
                waiting.discard(fd)
        if late:
            raise AssertionError(f"planted processes still ran {END_SECONDS} s after their pipe closed")


class LeftoverCheck(unittest.TestCase):
    build = None

    def test_lists_what_each_way_of_starting_leaves_behind(self):
        scratch = tempfile.mkdtemp(prefix="leftover-check-", dir=self.build)
        try:
            for i, way in enumerate(WAYS):
                with self.subTest(way["name"]):
                    root = os.path.join(scratch, f"way{i}")
                    os.mkdir(root)
                    with Planted(way, root) as planted:
                        self.assertTrue(planted.pids, "the way started nothing")
                        status, listed, report = listed_by_check(root)
                        if way["listed"]:
                            self.assertEqual(status, 1, report)
                            self.assertEqual(sorted(set(planted.pids) & set(listed)), sorted(planted.pids), report)
                            # Narrowed to the folder, nothing else of the machine's is listed.
                            self.assertEqual(sorted(set(listed) - set(planted.pids)), [], report)
                        else:
                            self.assertEqual((status, listed), (0, []), report)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_every_test_runs_with_the_mark(self):
        run = subprocess.run(["ctest", "--test-dir", self.build, "--show-only=json-v1"], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        mark = f"{MARK}={self.build}"
        unmarked = []
        tests = json.loads(run.stdout)["tests"]
        for test in tests:
            # A placeholder for a program this build has not built runs nothing.
            if test["name"].endswith("_NOT_BUILT"):
                continue
            env = [value for p in test.get("properties", []) if p["name"] == "ENVIRONMENT" for value in p["value"]]
            if mark not in env:
                unmarked.append(test["name"])
        self.assertTrue(tests)
        self.assertEqual(unmarked, [], f"tests without {mark} in their environment")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LeftoverCheck.build = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
