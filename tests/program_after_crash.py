#!/usr/bin/env python3
"""A pack killed in its table rewrite, then the table's own program, then
the next run of zelvorn.

python3-dbf writes a table with memos and leaves old memos behind; the
pack is killed with SIGKILL (strace) on its first write into the table,
the memo file already the new one, or on its sync of the table, every
field already rewritten; python3-dbf then opens the table as its program
would after the crash (the locks are gone) and appends a record without
a memo or edits one memo (short, or over several blocks); the next run of zelvorn must end with 0, and
python3-dbfread must read every record as it was with that one change.

    program_after_crash.py PATH-TO-ZELVORN

Prints one line per case. Exits 77 (skipped) when python3-dbf,
python3-dbfread or strace is missing, unless ZELVORN_REQUIRE_XBASE=1 is
set, as CI does.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

REQUIRED = os.environ.get("ZELVORN_REQUIRE_XBASE") == "1"

try:
    import dbf
    import dbfread
except ImportError as error:
    print(f"python3-dbf and python3-dbfread are needed: {error}")
    sys.exit(1 if REQUIRED else 77)

STRACE = shutil.which("strace")
if STRACE is None:
    print("strace is needed to kill the pack")
    sys.exit(1 if REQUIRED else 77)

MEMO_SUFFIX = {"db3": ".dbt", "fp": ".fpt", "vfp": ".fpt"}


def text(i, length):
    return (f"memo {i}: " + "ledger invoice call visit " * 40)[:length]


def make_table(directory, kind):
    """Forty records; every third memo written twice, so that the first
    text's blocks are left behind and the pack moves the later memos."""
    path = os.path.join(directory, "T.dbf")
    table = dbf.Table(path, "name C(10); notes M", dbf_type=kind)
    table.open(dbf.READ_WRITE)
    for i in range(40):
        table.append((f"rec{i:02d}", text(i, 30 + 37 * (i % 9))))
    for i, record in enumerate(table):
        if i % 3 == 0:
            dbf.write(record, notes=text(i, 20 + 11 * (i % 5)) + " again")
    table.close()
    return path


def records(path):
    """Every record as dbfread reads it; None where it cannot."""
    try:
        return [(r["NAME"].strip(), r["NOTES"] or "")
                for r in dbfread.DBF(path, char_decode_errors="replace")]
    except Exception:  # a memo pointer past the memo file's end, say
        return None


def append_record(path):
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    table.append(("appended",))
    table.close()


def edit_memo(path, index, notes):
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    dbf.write(table[index], notes=notes)
    table.close()


def kill_pack(zelvorn, directory, call):
    """The pack killed on its first `call` on the table."""
    table = os.path.join(directory, "T.dbf")
    run = subprocess.run(
        [STRACE, "-f", "-qq", "-o", "/dev/null", "-P", table,
         "-e", "trace=" + call, "-e", f"inject={call}:signal=SIGKILL:when=1",
         zelvorn, "T"],
        cwd=directory, capture_output=True, text=True)
    return run.returncode


def one_case(zelvorn, kind, kill_at, action):
    name = f"{kind}, killed at its first {kill_at} of the table, then {action}"
    with tempfile.TemporaryDirectory(prefix="zelvorn-after-crash-") as d:
        path = make_table(d, kind)
        before = records(path)
        killed = kill_pack(zelvorn, d, kill_at)
        journal = os.path.join(d, "T" + MEMO_SUFFIX[kind] + "-journal")
        if not os.path.exists(journal):
            print(f"FAIL {name}: no journal after the kill ({killed})")
            return 1
        want = list(before)
        if action == "a record appended":
            append_record(path)
            want.append(("appended", ""))
        else:
            # A long memo takes several blocks behind the one it begins
            # at, where other records' texts from before the pack name
            # blocks: no memo of theirs begins inside it.
            index = len(before) // 2 + 1
            notes = "written by the table's program after the crash"
            if action == "one long memo edited":
                notes = (notes + ", ") * 50
            if action == "one long memo edited twice":
                # The first text is left behind over blocks that texts
                # from before the pack name, and no field points to it.
                edit_memo(path, index, (notes + ", ") * 50)
            edit_memo(path, index, notes)
            want[index] = (want[index][0], notes)
        seen = records(path)
        wrong = ("all (unreadable)" if seen is None
                 else sum(a != b for a, b in zip(seen, want)))
        check = subprocess.run([zelvorn, "--check", "T"], cwd=d,
                               capture_output=True, text=True)
        run = subprocess.run([zelvorn, "T"], cwd=d, capture_output=True,
                             text=True)
        got = records(path)
        bad = (["all (unreadable)"] if got is None else
               [i for i, (a, b) in enumerate(zip(got, want)) if a != b])
        got = got or []
        predicted = "A pack would now end with status 0." in check.stdout
        if (run.returncode != 0 or len(got) != len(want) or bad
                or not predicted or os.path.exists(journal)):
            print(f"FAIL {name}: {wrong} of {len(want)} records read wrong "
                  f"before the run; --check: {check.stdout.strip()!r}; "
                  f"the run ended with {run.returncode}, "
                  f"{bad[0] if got == [] else len(bad)} records read wrong after: "
                  f"{run.stderr!r}")
            return 1
        print(f"ok {name}: {wrong} of {len(want)} records read wrong before "
              f"the run, none after")
        return 0


def remove_record(path):
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    dbf.delete(table[2])
    table.pack()
    table.close()


def next_free_block(memo_path):
    with open(memo_path, "rb") as f:
        return struct.unpack("<I", f.read(4))[0]


def edit_where_appended(path):
    """Edits the memo of the record whose text from before the pack
    names the block where python3-dbf appends a memo to the new memo
    file: the text it writes is then that record's old text."""
    block = next_free_block(path[:-4] + ".dbt")
    index = [i for i, r in enumerate(dbf.Table(path).open()) if
             int(bytes(r._data[11:21]).strip() or 0) == block][0]
    edit_memo(path, index, "written where the old text pointed")


def edit_twice(path):
    """A long memo written and then written again: python3-dbf appends
    both, and the first one begins at the block where record 1's text
    from before the pack points. Whether the program wrote record 1 there
    or this memo first cannot be told."""
    index = len(dbf.Table(path).open()) // 2 + 1
    edit_memo(path, index, "a long first text, " * 100)
    edit_memo(path, index, "the text written after it")


def one_refusal(zelvorn, kind, kill_at, action, change, words):
    """A change the finish cannot go on after: status 21 from --check
    and the run, the files as they were, and a line that names what
    zelvorn keeps and no copy it did not make."""
    name = f"{kind}, killed at its first {kill_at} of the table, then {action}"
    with tempfile.TemporaryDirectory(prefix="zelvorn-after-crash-") as d:
        path = make_table(d, kind)
        kill_pack(zelvorn, d, kill_at)
        change(path)
        files = {f: open(os.path.join(d, f), "rb").read()
                 for f in os.listdir(d)}
        check = subprocess.run([zelvorn, "--check", "T"], cwd=d,
                               capture_output=True, text=True)
        run = subprocess.run([zelvorn, "T"], cwd=d, capture_output=True,
                             text=True)
        after = {f: open(os.path.join(d, f), "rb").read()
                 for f in os.listdir(d)}
        line = run.stderr
        if (run.returncode != 21 or after != files
                or "A pack would now end with status 21." not in check.stdout
                or words not in line or "trovelix.bak" not in line
                or "old and new text" not in line or "copy" in line):
            print(f"FAIL {name}: the run ended with {run.returncode}, "
                  f"files {'kept' if after == files else 'changed'}: "
                  f"{line!r}")
            return 1
        print(f"ok {name}: 21, nothing changed")
        return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    zelvorn = os.path.abspath(sys.argv[1])
    failures = 0
    for kind in ("db3", "fp", "vfp"):
        for kill_at in ("write", "fsync"):
            for action in ("a record appended", "one memo edited",
                           "one long memo edited"):
                failures += one_case(zelvorn, kind, kill_at, action)
    # python3-dbf reads every memo to pack a table: a Visual FoxPro table
    # whose pointers are all still old is unreadable to it.
    for kind, kill_at in (("db3", "write"), ("vfp", "fsync")):
        failures += one_refusal(zelvorn, kind, kill_at, "a record removed",
                                remove_record, "records, where the pack found")
    failures += one_refusal(zelvorn, "db3", "write", "the memo edited whose old text "
                            "names the block the program appends at",
                            edit_where_appended, "cannot be told")
    # A memo written twice leaves its first text behind; texts from before
    # the pack that name a block inside it get their new texts, one that
    # names its first block cannot be told from the program's write.
    for kind in ("fp", "vfp"):
        failures += one_case(zelvorn, kind, "write",
                             "one long memo edited twice")
    failures += one_refusal(zelvorn, "db3", "write",
                            "one long memo edited twice", edit_twice,
                            "cannot be told")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
