#!/usr/bin/env python3
"""zelvorn.exe killed at random moments under Wine, each kill put right
by the next run; and stopped by Ctrl-C, each stop answered with
everything put back.

    wine_kill.py LINUX-ZELVORN WINDOWS-ZELVORN MAKE-BENCH-TABLE [KILLS [SEED]]

A table of more than 100 MB (bench/make_bench_table) is packed once by
the Linux build: what every run must end with. Then, KILLS times (8 by
default), a fresh copy is packed by zelvorn.exe under Wine and the
process is killed (SIGKILL to the Windows process itself, as
taskkill /F ends it: no handler of its own runs) at a random moment of
the pack. The next plain run of zelvorn.exe must put everything right by
itself: status 0 and exactly the files the uninterrupted pack leaves,
byte for byte; or, where the kill came after the pack's last change,
status 5 (trovelix.bak is there, as after any finished pack) and those
files.

Then KILLS / 2 times a pack gets Ctrl-C at a random moment (SIGINT,
which Wine gives a console program as CTRL_C_EVENT): it must end with
19 and the files as they were, or, where the table rewrite had begun,
with 0 and the packed files.

Prints a line per kill and stop; exits 1 at any difference.
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINE = os.environ.get("WINE", "wine")
ENV = dict(os.environ, WINEDEBUG="-all")


def digest_of(directory):
    found = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            found[name] = hashlib.sha256(f.read()).hexdigest()
    return found


def timed_run(command, cwd):
    start = time.monotonic()
    result = subprocess.run(command, cwd=cwd, capture_output=True, env=ENV,
                            timeout=600)
    return result.returncode, result.stderr, time.monotonic() - start


def start_watched(windows, work):
    """Starts a pack of T in `work`; returns once the pack has made its
    first new file there (or ended), with the moment it did."""
    before = set(os.listdir(work))
    run = subprocess.Popen([WINE, windows, "-q", "T"], cwd=work,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=ENV)
    while run.poll() is None and set(os.listdir(work)) <= before:
        time.sleep(0.0005)
    return run, time.monotonic()


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    linux, windows, make_table = sys.argv[1:4]
    kills = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else int(time.time())
    rng = random.Random(seed)
    scratch = tempfile.mkdtemp(prefix="zelvorn-wine-kill.")
    failures = 0
    try:
        table = os.path.join(scratch, "table")
        os.makedirs(table)
        subprocess.run([make_table, table, "T", "40000", "2", "40",
                        "shuffled", "7"], check=True, capture_output=True)
        size = sum(os.path.getsize(os.path.join(table, n))
                   for n in os.listdir(table))
        expected_dir = os.path.join(scratch, "linux")
        shutil.copytree(table, expected_dir)
        status, err, _ = timed_run([linux, "-q", "T"], expected_dir)
        if status != 0:
            print(f"the Linux build did not pack the table: {err!r}")
            return 1
        expected = digest_of(expected_dir)

        # Wine's server stays up between the runs, so that each starts as
        # fast as the first after it.
        subprocess.run(["wineserver", "-p30"], env=ENV,
                       stderr=subprocess.DEVNULL)
        original = digest_of(table)
        whole_dir = os.path.join(scratch, "whole")
        shutil.copytree(table, whole_dir)
        run, began = start_watched(windows, whole_dir)
        run.wait()
        whole = time.monotonic() - began
        if run.returncode != 0 or digest_of(whole_dir) != expected:
            print(f"zelvorn.exe did not pack the table as Linux does: "
                  f"status {run.returncode}")
            return 1
        shutil.rmtree(whole_dir)
        print(f"a table of {size} bytes: zelvorn.exe takes {whole:.3f} s "
              f"under Wine from its first new file to its end; seed {seed}")

        for kill in range(kills):
            work = os.path.join(scratch, f"kill{kill}")
            shutil.copytree(table, work)
            at = rng.uniform(0, whole)
            run, began = start_watched(windows, work)
            time.sleep(max(0.0, began + at - time.monotonic()))
            ended_first = run.poll() is not None
            if not ended_first:
                os.kill(run.pid, signal.SIGKILL)
            run.wait()
            after_kill = digest_of(work)
            status, err, _ = timed_run([WINE, windows, "-q", "T"], work)
            left = digest_of(work)
            if ended_first:
                what = "the pack ended before the kill"
            elif after_kill == expected:
                what = "killed after its last change"
            elif after_kill == original:
                what = "killed before any change"
            else:
                what = "killed in the middle: " + ", ".join(
                    sorted(set(after_kill) - set(original)))
            finished = after_kill == expected or ended_first
            if status not in ((0, 5) if finished else (0,)) or left != expected:
                failures += 1
                print(f"FAIL kill {kill} at {at:.3f} s ({what}): the next run "
                      f"ended with {status} ({err!r}), files "
                      f"{'as packed' if left == expected else 'not as packed'}")
            else:
                print(f"ok   kill {kill} at {at:.3f} s ({what}): the next run "
                      f"ended with {status}, the files as one whole pack "
                      f"leaves them")
            shutil.rmtree(work)

        # Ctrl-C (Wine turns SIGINT into the console's CTRL_C_EVENT): the
        # run puts everything back and ends with 19, or, once the table
        # rewrite has begun, finishes.
        for stop in range(max(1, kills // 2)):
            work = os.path.join(scratch, f"stop{stop}")
            shutil.copytree(table, work)
            at = rng.uniform(0, whole)
            run, began = start_watched(windows, work)
            time.sleep(max(0.0, began + at - time.monotonic()))
            if run.poll() is None:
                os.kill(run.pid, signal.SIGINT)
            run.wait()
            left = digest_of(work)
            good = ((run.returncode == 19 and left == original) or
                    (run.returncode == 0 and left == expected))
            if not good:
                failures += 1
                print(f"FAIL Ctrl-C {stop} at {at:.3f} s: status "
                      f"{run.returncode}, files "
                      f"{'as packed' if left == expected else 'as before' if left == original else 'neither as before nor as packed'}")
            else:
                print(f"ok   Ctrl-C {stop} at {at:.3f} s: status "
                      f"{run.returncode}, the files "
                      f"{'as before' if run.returncode == 19 else 'packed'}")
            shutil.rmtree(work)
    finally:
        shutil.rmtree(scratch)
    print(f"{failures} failure(s)" if failures else
          "every kill put right, every Ctrl-C answered")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
