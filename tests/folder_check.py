#!/usr/bin/env python3
"""Packs a folder of tables in one run with --backup-dir: tables of every
dialect written by python3-dbf and Perl's XBase, and FoxPro's form, class
library, report, label, menu, project and database container files (the
tables python3-dbf writes, under those names), two of them with a memo
header whose block size is 0 (blocks of one byte, as Visual FoxPro's SET
BLOCKSIZE TO 0 writes them; none of the Debian writers makes one, so the
header of a file of one-byte blocks they wrote is set to 0 by hand).

Then, each on the folder as the library left it:
- one run packs every table: each memo read back equal by every reader
  that read it right before, both backups of each table the old files
  byte for byte, a name given twice taken once, --check foreseeing the
  run's status and sizes;
- the same run again finds nothing to reclaim: status 0, nothing changed;
- a table edited by its library: status 5 for it (its backup name is
  taken), named in the closing line, nothing of it changed;
- a table in the middle held by another program's lock: 20 for it, the
  others packed, and --check says so first;
- the run killed (SIGKILL, strace's fault injection) in the middle of
  the third table, before and while its table is rewritten: the next run
  finishes or undoes that one and packs the rest, ending as one
  uninterrupted run;
- a stop request (SIGTERM) in the second table: that one put back, 19,
  the closing line naming what was not reached; the next run packs them;
- a backup folder on another file system (/dev/shm): 5 for each table,
  nothing changed; skipped where /dev/shm is the scratch folder's.

The readers do not know the names of FoxPro's other table files nor a
block size of 0: they read copies named CUST.dbf with the memo file
beside it, the 0 given as 1.

    folder_check.py PATH-TO-ZELVORN

Exits 77 (skipped) when the Debian modules are missing, unless
ZELVORN_REQUIRE_XBASE=1 is set, as CI does.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dialect_check as dc  # noqa: E402  (exits 77 without the modules)
import dbf  # noqa: E402


class FolderTable:
    """One table of the folder: the Case that writes and reads it, the
    names it gets in the folder, and whether its header says 0."""

    def __init__(self, case, table_file, memo_file, zero_block_size=False):
        self.case = case
        self.table_file = table_file
        self.memo_file = memo_file
        self.zero_block_size = zero_block_size


def write_db3(case, directory):
    """python3-dbf's dBASE III table (dialect_check writes the others)."""
    table = dbf.Table(os.path.join(directory, "CUST.dbf"),
                      "NAME C(12); NOTES M; QTY N(5,0)", dbf_type="db3")
    table.open(dbf.READ_WRITE)
    for op in case.ops:
        if op[0] == "append":
            row = op[1]
            table.append((row["NAME"].decode(), row["NOTES"].decode(),
                          int(row["QTY"])))
        elif op[0] == "update":
            dbf.write(table[op[1]], **{op[2].lower(): op[3].decode()})
        elif op[0] == "delete":
            dbf.delete(table[op[1]])
    table.close()


def write_case(case, directory):
    if case.dialect == "dBASE III":
        write_db3(case, directory)
    elif case.writer == "python3-dbf":
        dc.write_python_dbf(case, directory)
    else:
        dc.write_perl_xbase(case, directory)


def fox_case(name, dialect, size):
    if dialect == "FoxPro":
        fields = [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                  ("QTY", "N", 5, 0), ("PIC", "G", 10, 0)]
    else:
        fields = [("NAME", "C", 12, 0), ("NOTES", "M", 4, 0),
                  ("QTY", "N", 5, 0), ("PIC", "P", 4, 0),
                  ("AMOUNT", "B", 8, 0)]
    return dc.Case(name, "python3-dbf", dialect, size, fields,
                   ["NOTES", "PIC"], ["PIC"])


def make_tables(rng):
    tables = []
    d3 = dc.Case("python3-dbf dBASE III", "python3-dbf", "dBASE III", 512,
                 [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                  ("QTY", "N", 5, 0)], ["NOTES"], [])
    tables.append(FolderTable(d3, "CUST.dbf", "CUST.dbt"))
    d4 = dc.Case("Perl XBase dBASE IV", "Perl XBase", "dBASE IV", 512,
                 [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                  ("QTY", "N", 5, 0), ("BLOB", "B", 10, 0)],
                 ["NOTES", "BLOB"], ["BLOB"])
    tables.append(FolderTable(d4, "ORDERS.dbf", "ORDERS.dbt"))
    pf = dc.Case("Perl XBase FoxPro", "Perl XBase", "FoxPro", 512,
                 [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                  ("QTY", "N", 5, 0), ("PIC", "P", 10, 0)],
                 ["NOTES", "PIC"], ["PIC"])
    tables.append(FolderTable(pf, "STOCK.DBF", "STOCK.FPT"))
    tables.append(FolderTable(fox_case("python3-dbf FoxPro", "FoxPro", 64),
                              "PARTS.dbf", "PARTS.fpt"))
    tables.append(FolderTable(
        fox_case("python3-dbf Visual FoxPro", "Visual FoxPro", 128),
        "ITEMS.dbf", "ITEMS.fpt"))
    # FoxPro's other table files, each a table python3-dbf wrote.
    kinds = [("FORM.scx", "FORM.sct", "Visual FoxPro", 64, False),
             ("SCREEN.scx", "SCREEN.sct", "FoxPro", 1, True),
             ("lib.vcx", "lib.vct", "Visual FoxPro", 1, True),
             ("REP.FRX", "REP.FRT", "Visual FoxPro", 32, False),
             ("labels.lbx", "labels.lbt", "FoxPro", 128, False),
             ("MENU.mnx", "MENU.mnt", "Visual FoxPro", 64, False),
             ("proj.pjx", "proj.pjt", "Visual FoxPro", 512, False),
             ("APP.DBC", "APP.DCT", "Visual FoxPro", 64, False)]
    for table_file, memo_file, dialect, size, zero in kinds:
        tables.append(FolderTable(
            fox_case(f"python3-dbf {dialect} as {table_file}"
                     + (", block size 0" if zero else ""), dialect, size),
            table_file, memo_file, zero))
    for t in tables:
        dc.plan_case(t.case, rng, records=25, rounds=2)
    return tables


def build_folder(tables, folder):
    """Writes every table into `folder`; returns each table's files."""
    os.makedirs(folder)
    for t in tables:
        with tempfile.TemporaryDirectory(prefix="zelvorn-write-") as d:
            write_case(t.case, d)
            memo = "CUST.dbt" if t.case.dialect.startswith("dBASE") \
                else "CUST.fpt"
            shutil.move(os.path.join(d, "CUST.dbf"),
                        os.path.join(folder, t.table_file))
            shutil.move(os.path.join(d, memo),
                        os.path.join(folder, t.memo_file))
        if t.zero_block_size:
            path = os.path.join(folder, t.memo_file)
            data = bytearray(dc.file_bytes(path))
            assert data[6:8] == b"\x00\x01", t.case.name
            data[6:8] = b"\x00\x00"
            with open(path, "wb") as f:
                f.write(data)


def snapshot(folder):
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            out[os.path.relpath(path, folder)] = dc.file_bytes(path)
    return out


def readable_copy(t, table_bytes, memo_bytes, directory):
    """The table as the readers find it: CUST.dbf beside its memo file,
    a block size of 0 given as 1. Returns the table's path."""
    memo = bytearray(memo_bytes)
    if t.zero_block_size:
        assert memo[6:8] == b"\x00\x00", "the header's 0 was not kept"
        memo[6:8] = b"\x00\x01"
    ext = ".dbt" if t.case.dialect.startswith("dBASE") else ".fpt"
    with open(os.path.join(directory, "CUST.dbf"), "wb") as f:
        f.write(table_bytes)
    with open(os.path.join(directory, "CUST" + ext), "wb") as f:
        f.write(memo)
    return os.path.join(directory, "CUST.dbf")


def trusted_readers(t, files):
    """The readers and fields each reads right of the table as written."""
    trusted = {}
    with tempfile.TemporaryDirectory(prefix="zelvorn-read-") as d:
        path = readable_copy(t, files[t.table_file], files[t.memo_file], d)
        for reader in dc.READERS:
            if t.zero_block_size and reader == "Perl XBase":
                continue  # reads no .fpt of blocks under 8 bytes
            rows, error = dc.try_read(reader, t.case, path)
            if error:
                continue
            right = {f: v for f, v in dc.judge_fields(t.case, rows).items()
                     if v[0] != "wrong"}
            if right:
                trusted[reader] = right
    return trusted


def run(zelvorn, args, cwd, strace=None):
    command = [zelvorn] + args
    if strace:
        # LeakSanitizer cannot work under ptrace: a build with it looks
        # for leaks elsewhere.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        command = (["strace", "-f", "-qq", "-o", "/dev/null", "-E",
                    "ASAN_OPTIONS=" + asan] + strace + command)
    return subprocess.run(command, cwd=cwd, capture_output=True)


class Checker:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        if not ok:
            self.failures += 1
            print(f"FAIL {what}")
        return ok


def closing_line(result):
    lines = result.stderr.decode().strip().splitlines()
    return lines[-1] if lines else ""


def names_of(tables):
    # Given as a user's shell would: table names, and one twice, by
    # another spelling of the same file.
    return [t.table_file for t in tables] + ["cust"]


def agrees(t, reader, rows, verdicts, memo_bytes):
    """dialect_check's agrees, but for one fault of Perl's XBase: a dBASE
    IV memo whose 8 header bytes and data end exactly on a block boundary
    it reads only where another block follows in the file (it asks for
    the next block even when it wants none of it), so the last memo of a
    packed file of that length reads as empty. One such field, at most,
    is let through, where the new memo file ends right behind it."""
    if dc.agrees(t.case, rows, verdicts):
        return True
    if reader != "Perl XBase" or t.case.dialect != "dBASE IV":
        return False
    truth = dc.truth_rows(t.case)
    fixed = []
    let_through = 0
    for deleted, memos, name in rows:
        memos = dict(memos)
        for f in verdicts:
            w = truth[name][1][f]
            last = memo_bytes[-(8 + len(w)):] if w else b""
            if (memos[f] == b"" and w and (8 + len(w)) % t.case.block_size == 0
                    and last[:4] == b"\xff\xff\x08\x00" and last[8:] == w):
                memos[f] = w
                let_through += 1
        fixed.append((deleted, memos, name))
    if let_through == 1 and dc.agrees(t.case, fixed, verdicts):
        print(f"note: {t.table_file}: Perl XBase reads the last memo of the "
              "packed file, which ends on a block boundary, as empty")
        return True
    return False


def check_packed(ch, tables, trusted, before, after, backup, what):
    """Every table packed: readers read the memos back, both backups are
    the old files byte for byte, the memo files shrank."""
    for t in tables:
        name = f"{what}: {t.table_file}"
        ch.expect(after.get(os.path.join(backup, t.memo_file)) ==
                  before[t.memo_file], f"{name}: the memo backup is the "
                                       "old memo file")
        ch.expect(after.get(os.path.join(backup, t.table_file)) ==
                  before[t.table_file], f"{name}: the table's copy is the "
                                        "old table")
        ch.expect(len(after[t.memo_file]) < len(before[t.memo_file]),
                  f"{name}: the memo file shrinks")
        with tempfile.TemporaryDirectory(prefix="zelvorn-read-") as d:
            path = readable_copy(t, after[t.table_file], after[t.memo_file],
                                 d)
            for reader, verdicts in trusted[t.table_file].items():
                rows, error = dc.try_read(reader, t.case, path)
                ch.expect(error is None and
                          agrees(t, reader, rows, verdicts,
                                 after[t.memo_file]),
                          f"{name}: {reader} reads the memos back "
                          f"({error or 'other memos'})")


def main():
    zelvorn = os.path.abspath(sys.argv[1])
    ch = Checker()
    rng = random.Random(20270104)
    tables = make_tables(rng)
    with tempfile.TemporaryDirectory(prefix="zelvorn-folder-") as scratch:
        pristine = os.path.join(scratch, "pristine")
        build_folder(tables, pristine)
        before = snapshot(pristine)
        trusted = {t.table_file: trusted_readers(t, before) for t in tables}
        for t in tables:
            ch.expect(trusted[t.table_file], f"{t.case.name}: no reader "
                      "reads the table as written")
        names = names_of(tables)
        count = len(tables)

        def fresh(name):
            folder = os.path.join(scratch, name)
            shutil.copytree(pristine, folder)
            os.mkdir(os.path.join(folder, "old"))
            return folder

        # One run packs the folder; --check foresees it.
        folder = fresh("one-run")
        check = run(zelvorn, ["--check", "--backup-dir", "old"] + names,
                    folder)
        ch.expect(check.returncode == 0, f"--check foresees 0, not "
                  f"{check.returncode}: {check.stderr!r}")
        out = check.stdout.decode()
        ch.expect(f"Tables:         {count}\n" in out and "\nSum:" in out,
                  "--check sums up every table")
        ch.expect(snapshot(folder) == snapshot(pristine),
                  "--check changes nothing")
        packed = run(zelvorn, ["-q", "--backup-dir", "old"] + names, folder)
        ch.expect(packed.returncode == 0,
                  f"the run ends 0, not {packed.returncode}: "
                  f"{packed.stderr.decode()}")
        ch.expect(closing_line(packed) ==
                  f"zelvorn: {count} tables: {count} packed",
                  f"the closing line: {closing_line(packed)!r}")
        ch.expect(b"cust: the same table as CUST.dbf, named before: taken "
                  b"once" in packed.stderr, "the name given twice is said")
        ch.expect(packed.stdout.count(dc.SUCCESS) == count,
                  "one status message a table")
        after = snapshot(folder)
        check_packed(ch, tables, trusted, before, after, "old", "one run")
        sizes = sum(len(before[t.memo_file]) for t in tables)
        sizes_after = sum(len(after[t.memo_file]) for t in tables)
        ch.expect(f"Sum:            {sizes} -> {sizes_after} bytes" in out,
                  "--check's sum is the run's")
        print(f"{count} tables packed in one run: memo files {sizes} -> "
              f"{sizes_after} bytes")

        # The same run again: nothing to reclaim, nothing changed.
        again = run(zelvorn, ["-q", "--backup-dir", "old"] + names, folder)
        ch.expect(again.returncode == 0, f"a second run ends 0, not "
                  f"{again.returncode}: {again.stderr.decode()}")
        ch.expect(snapshot(folder) == after, "a second run changes nothing")
        ch.expect(again.stderr.count(b"nothing to reclaim") == count,
                  "a second run says nothing to reclaim of each table")

        # One table edited by its library: its backup names are taken.
        edited = tables[3]
        table = dbf.Table(os.path.join(folder, edited.table_file))
        table.open(dbf.READ_WRITE)
        dbf.write(table[1], notes="edited after the pack " * 20)
        table.close()
        edited_files = snapshot(folder)
        check = run(zelvorn, ["--check", "--backup-dir", "old"] + names,
                    folder)
        third = run(zelvorn, ["-q", "--backup-dir", "old"] + names, folder)
        ch.expect(third.returncode == 5 and check.returncode == 5,
                  f"an edited table ends 5 ({third.returncode}, foreseen "
                  f"{check.returncode})")
        ch.expect(closing_line(third) ==
                  f"zelvorn: {count} tables: {count - 1} packed, 1 not: "
                  f"{edited.table_file} (5)",
                  f"the closing line: {closing_line(third)!r}")
        ch.expect(snapshot(folder) == edited_files,
                  "the edited table and the others are left as they are")
        print("a second run: nothing to reclaim; one table edited: 5 for it")

        # A table in the middle held by another program's lock.
        folder = fresh("held")
        held = tables[len(tables) // 2]
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys\n"
             "f = open(sys.argv[1], 'r+b')\n"
             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n",
             os.path.join(folder, held.table_file)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            holder.stdout.readline()
            check = run(zelvorn, ["--check", "--backup-dir", "old"] + names,
                        folder)
            result = run(zelvorn, ["-q", "--backup-dir", "old"] + names,
                         folder)
        finally:
            holder.stdin.close()
            holder.wait()
        ch.expect(result.returncode == 20 and check.returncode == 20,
                  f"a held table ends 20 ({result.returncode}, foreseen "
                  f"{check.returncode})")
        ch.expect(closing_line(result) ==
                  f"zelvorn: {count} tables: {count - 1} packed, 1 not: "
                  f"{held.table_file} (20)",
                  f"the closing line: {closing_line(result)!r}")
        after_held = snapshot(folder)
        ch.expect(after_held[held.table_file] == before[held.table_file] and
                  after_held[held.memo_file] == before[held.memo_file] and
                  os.path.join("old", held.memo_file) not in after_held,
                  "the held table is left as it was")
        others = [t for t in tables if t is not held]
        check_packed(ch, others, trusted, before, after_held, "old",
                     "beside a held table")
        print(f"{held.table_file} held by another program: 20 for it, the "
              "others packed")

        # Killed in the middle of the third table: each table renames
        # four times (the journal, the memo file to the backup, the new
        # memo file, the table's copy); the 10th rename moves the third
        # memo file, the 12th commits its copy once its table is rewritten.
        if shutil.which("strace") is None:
            print("SKIP the kill in the middle: strace is not installed")
        for when, words in (("10", b"undid the interrupted pack"),
                            ("12", b"finished the interrupted pack")):
            if shutil.which("strace") is None:
                break
            folder = fresh("killed-" + when)
            killed = run(zelvorn, ["-q", "--backup-dir", "old"] + names,
                         folder, ["-e", "inject=renameat2:signal=KILL:when="
                                  + when])
            ch.expect(killed.returncode != 0, "the run is killed")
            next_run = run(zelvorn, ["-q", "--backup-dir", "old"] + names,
                           folder)
            ch.expect(next_run.returncode == 0,
                      f"the run after a kill at rename {when} ends 0, not "
                      f"{next_run.returncode}: {next_run.stderr.decode()}")
            ch.expect(words in next_run.stderr,
                      f"the run after a kill at rename {when} says "
                      f"{words.decode()}")
            ch.expect(snapshot(folder) == after,
                      f"after a kill at rename {when} and the next run, "
                      "the folder is that of one uninterrupted run")
            print(f"killed at rename {when} of the run: the next run "
                  f"{words.decode()[:-len(' the interrupted pack')]} the "
                  "third table's pack and packed the rest")

        # A stop request (SIGTERM, sent by strace as the second table's memo
        # file is moved): that table is put back, the run ends with 19 and
        # says which tables it did not reach; the next run packs them.
        if shutil.which("strace") is not None:
            folder = fresh("stopped")
            stopped = run(zelvorn, ["-q", "--backup-dir", "old"] + names,
                          folder, ["-e", "inject=renameat2:signal=TERM:when=6"])
            second, third = tables[1].table_file, tables[2].table_file
            ch.expect(stopped.returncode == 19, "a stopped run ends 19, not "
                      f"{stopped.returncode}: {stopped.stderr.decode()}")
            ch.expect(closing_line(stopped) ==
                      f"zelvorn: {count} tables: 1 packed, 1 not: {second} "
                      f"(19); stopped before {third} and {count - 3} more",
                      f"the closing line: {closing_line(stopped)!r}")
            stopped_files = snapshot(folder)
            ch.expect(stopped_files[tables[1].memo_file] ==
                      before[tables[1].memo_file] and
                      os.path.join("old", tables[1].memo_file)
                      not in stopped_files,
                      "the stopped table is put back, with no backup")
            next_run = run(zelvorn, ["-q", "--backup-dir", "old"] + names,
                           folder)
            ch.expect(next_run.returncode == 0 and snapshot(folder) == after,
                      "the run after a stop packs the rest as one run does")
            print("stopped in the second table: 19, the rest packed by the "
                  "next run")

        # A backup folder on another file system.
        shm = "/dev/shm"
        if (os.path.isdir(shm) and
                os.stat(shm).st_dev != os.stat(scratch).st_dev):
            folder = fresh("other-fs")
            with tempfile.TemporaryDirectory(prefix="zelvorn-old-",
                                             dir=shm) as elsewhere:
                result = run(zelvorn, ["-q", "--backup-dir", elsewhere] +
                             names, folder)
                ch.expect(result.returncode == 5, "a backup folder on "
                          f"another file system: 5, not {result.returncode}")
                ch.expect(closing_line(result).startswith(
                    f"zelvorn: {count} tables: 0 packed, {count} not: "),
                    f"the closing line: {closing_line(result)!r}")
                ch.expect(b"another file system" in result.stderr,
                          "the reason is said")
                ch.expect(os.listdir(elsewhere) == [],
                          "nothing is put in the backup folder")
            ch.expect(snapshot(folder) == snapshot(pristine),
                      "nothing changed")
            print("a backup folder on another file system: 5 for each "
                  "table, nothing changed")
        else:
            print("SKIP a backup folder on another file system: /dev/shm "
                  "is not one")
    print("folder check: " + ("passed" if ch.failures == 0
                              else f"{ch.failures} failures"))
    return 1 if ch.failures else 0


if __name__ == "__main__":
    sys.exit(main())
