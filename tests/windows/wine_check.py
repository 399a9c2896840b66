#!/usr/bin/env python3
"""The Windows build against the Linux build, run under Wine.

    wine_check.py cases LINUX-ZELVORN WINDOWS-ZELVORN CASES-DIR
    wine_check.py held WINDOWS-ZELVORN HOLD-OPEN-EXE SAMPLE-DIR

cases: every directory of CASES-DIR (tests/windows/write_cases) holds a
table, its memo file and the pack's arguments. Each is copied twice; the
Linux zelvorn runs --check and then the pack on one copy, zelvorn.exe
under Wine on the other. Both must end with the same exit status, write
the same standard output (but for CR LF at the ends of lines on Windows)
and leave the same files, byte for byte.

held: the sample table (tools/make_sample), its table or its memo file
held open by another Windows program (HOLD-OPEN-EXE, with no sharing, as
FoxPro's USE ... EXCLUSIVE opens, or sharing reads and writes, as a shared
USE does): --check and the pack both end with 20, say which file another
program has open, and change nothing.

Prints a line per case; exits 1 at any difference.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINE = os.environ.get("WINE", "wine")


def run(command, cwd):
    env = dict(os.environ, WINEDEBUG="-all")
    result = subprocess.run(command, cwd=cwd, capture_output=True, env=env,
                            timeout=300)
    return result.returncode, result.stdout, result.stderr


def files_of(directory):
    found = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            found[name] = f.read()
    return found


def without_cr(text):
    return text.replace(b"\r\n", b"\n")


def check_help(linux, windows):
    """zelvorn.exe /? prints the help, as --help does on Linux."""
    failures = 0
    expected = run([linux, "--help"], None)
    for asked in ("/?", "-?", "--help"):
        got = run([WINE, windows, asked], None)
        if got[0] != expected[0] or without_cr(got[1]) != expected[1]:
            failures += 1
            print(f"FAIL {asked}: ended {got[0]} with {got[1][:80]!r}, "
                  f"where --help on Linux ends {expected[0]}")
    return failures


def check_cases(linux, windows, cases_dir):
    failures = check_help(linux, windows)
    scratch = tempfile.mkdtemp(prefix="zelvorn-wine-cases.")
    try:
        for case in sorted(os.listdir(cases_dir)):
            source = os.path.join(cases_dir, case)
            with open(os.path.join(source, "name")) as f:
                name = f.read().strip()
            with open(os.path.join(source, "args")) as f:
                args = f.read().split()
            outcomes = {}
            for side, program in (("linux", [linux]),
                                  ("windows", [WINE, windows])):
                work = os.path.join(scratch, case, side)
                os.makedirs(work)
                for entry in os.listdir(source):
                    if entry not in ("name", "args"):
                        shutil.copy(os.path.join(source, entry), work)
                check = run(program + ["--check"] + args, work)
                pack = run(program + args, work)
                outcomes[side] = (check, pack, files_of(work))
            problems = compare(outcomes["linux"], outcomes["windows"])
            status = outcomes["linux"][1][0]
            if problems:
                failures += 1
                print(f"FAIL {case} {name}: " + "; ".join(problems))
            else:
                print(f"ok   {case} {name}: status {status}, files and "
                      f"output the same")
    finally:
        shutil.rmtree(scratch)
    return failures


def compare(linux, windows):
    problems = []
    for what, l, w in (("--check", linux[0], windows[0]),
                       ("pack", linux[1], windows[1])):
        if l[0] != w[0]:
            problems.append(f"{what} exit status {l[0]} on Linux, {w[0]} "
                            f"under Wine ({w[2].decode(errors='replace')!r})")
        if without_cr(w[1]) != l[1]:
            problems.append(f"{what} standard output differs: Linux "
                            f"{l[1]!r}, Wine {w[1]!r}")
        elif b"\n" in l[1] and b"\r\n" not in w[1]:
            problems.append(f"{what} standard output under Wine does not end "
                            f"its lines CR LF")
    if linux[2].keys() != windows[2].keys():
        problems.append(f"files {sorted(linux[2])} on Linux, "
                        f"{sorted(windows[2])} under Wine")
    else:
        for name in linux[2]:
            if linux[2][name] != windows[2][name]:
                problems.append(f"{name} differs")
    return problems


def check_held(windows, hold_open, sample_dir):
    failures = 0
    scratch = tempfile.mkdtemp(prefix="zelvorn-wine-held.")
    try:
        for held in ("CUST.DBF", "CUST.DBT"):
            for sharing in ("none", "shared"):
                work = os.path.join(scratch, f"{held}-{sharing}")
                shutil.copytree(sample_dir, work)
                before = files_of(work)
                holder = subprocess.Popen(
                    [WINE, hold_open, sharing, held, "60"], cwd=work,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, WINEDEBUG="-all"))
                ready = holder.stdout.readline()
                problems = []
                if ready.strip() != b"holding":
                    problems.append(f"the holder did not open {held}: "
                                    f"{holder.stderr.read()!r}")
                else:
                    for what, args in (("--check", ["--check", "CUST"]),
                                       ("pack", ["CUST"])):
                        status, out, err = run([WINE, windows] + args, work)
                        words = (err + out).decode(errors="replace")
                        if status != 20:
                            problems.append(f"{what} ended with {status}, "
                                            f"not 20: {words!r}")
                        elif held not in words or \
                                "another program has it open" not in words:
                            problems.append(f"{what} does not say that "
                                            f"another program has {held} "
                                            f"open: {words!r}")
                holder.kill()
                holder.wait()
                if files_of(work) != before:
                    problems.append("the files changed")
                label = f"{held} held open, sharing {sharing}"
                if problems:
                    failures += 1
                    print(f"FAIL {label}: " + "; ".join(problems))
                else:
                    print(f"ok   {label}: --check and the pack end with 20, "
                          f"nothing changed")
                # Once let go, the table packs as on Linux.
                if not problems:
                    status, _, err = run([WINE, windows, "CUST"], work)
                    if status != 0:
                        failures += 1
                        print(f"FAIL {label}: once let go, the pack ended "
                              f"with {status}: {err!r}")
    finally:
        shutil.rmtree(scratch)
    return failures


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if sys.argv[1] == "cases" and len(sys.argv) == 5:
        failures = check_cases(*sys.argv[2:])
    elif sys.argv[1] == "held" and len(sys.argv) == 5:
        failures = check_held(*sys.argv[2:])
    else:
        print(__doc__)
        return 2
    print(f"{failures} difference(s)" if failures else "no differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
