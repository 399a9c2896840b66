#!/usr/bin/env python3
"""What every reader saw before a pack, it sees after, and --check
foretells the pack's status.

Each case makes a table (python3-dbf writes it where it can, else it is
built byte by byte as the program the case is about writes it), reads
every record with python3-dbf, python3-dbfread and Perl's XBase, runs
`zelvorn --check` and then `zelvorn` on it, and reads every record
again. A pack that ends with 0 must leave every reader's view as it
was; a pack that refuses must leave both files byte for byte; and the
status --check predicted must be the pack's.

    readers_check.py PATH-TO-ZELVORN [CASE ...]

Prints one line per case. Exits 77 (skipped) when a reader is missing,
unless ZELVORN_REQUIRE_XBASE=1 is set, as CI does.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

try:
    import dbf
    import dbfread
except ImportError as error:
    print(f"python3-dbf and python3-dbfread are needed: {error}")
    sys.exit(1 if os.environ.get("ZELVORN_REQUIRE_XBASE") == "1" else 77)

PERL_READER = r"""
use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my @r = $t->get_record($i);
    print join("\t", map { defined $_ ? unpack("H*", $_) : "-" } @r), "\n";
}
"""

if subprocess.run(["perl", "-MXBase", "-e", "1"],
                  capture_output=True).returncode != 0:
    print("Perl's XBase (libdbd-xbase-perl) is needed")
    sys.exit(1 if os.environ.get("ZELVORN_REQUIRE_XBASE") == "1" else 77)


def read_dbfread(path):
    table = dbfread.DBF(path, encoding="latin-1", load=True)
    return ([tuple(r.values()) for r in table.records],
            [tuple(r.values()) for r in table.deleted])


def read_dbf(path):
    table = dbf.Table(path, codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        return [tuple(record) for record in table]
    finally:
        table.close()


def read_perl(path):
    run = subprocess.run(["perl", "-e", PERL_READER, path],
                         capture_output=True)
    return run.returncode, run.stdout, run.stderr


def read_all(path):
    """Every reader's view of every record, or its error."""
    views = {}
    for name, reader in (("dbfread", read_dbfread), ("python3-dbf", read_dbf),
                         ("perl XBase", read_perl)):
        try:
            views[name] = reader(path)
        except Exception as error:  # a reader's failure is its view too
            views[name] = f"error: {error!r}"
    return views


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_dbf_table(directory, field_list, rows, dbf_type="db3"):
    path = os.path.join(directory, "T.dbf")
    table = dbf.Table(path, field_list, dbf_type=dbf_type)
    table.open(dbf.READ_WRITE)
    for row in rows:
        table.append(row)
    table.close()
    return path


def patch(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


# Each case makes T.dbf and T.dbt in `directory` and says what the pack
# must end with.

def long_character_field(text):
    def make(directory):
        """Clipper's 300-byte character field before a memo field: byte
        17 of its descriptor holds the length's high byte."""
        rows = [(text, f"memo of record {i}: " + "x" * (i * 90))
                for i in range(8)]
        write_dbf_table(directory, "text C(300); notes M", rows, "clp")
        return 0
    return make


def long_field_that_does_not_add_up(directory):
    """As above, but the record length fits neither reading: where the
    memo field lies cannot be known."""
    path = write_dbf_table(directory, "text C(300); notes M",
                           [("7" * 300, "a memo")], "clp")
    header = file_bytes(path)[:12]
    record_length = struct.unpack("<H", header[10:12])[0]
    patch(path, 10, struct.pack("<H", record_length + 1))
    # The file still holds the one record, one byte longer now.
    with open(path, "ab") as f:
        f.write(b" ")
    return 16


def lone_mark(directory):
    """Six memos of 601 bytes with a 0x1A at byte 100 (a Ctrl-Z typed
    into a text, or binary data)."""
    rows = [(f"r{i}", "a" * 100 + "\x1a" + chr(ord("b") + i) * 500)
            for i in range(6)]
    write_dbf_table(directory, "name C(8); notes M", rows)
    return 0


def lone_mark_and_split_pair(directory):
    """A memo with a lone 0x1A, whose 0x1A 0x1A pair is split across two
    blocks (its first 0x1A the last byte of a block)."""
    rows = [(f"r{i}", "a" * 100 + "\x1a" + chr(ord("b") + i) * 410)
            for i in range(4)]
    write_dbf_table(directory, "name C(8); notes M", rows)
    return 0


def records_beyond_count(count):
    def make(directory):
        """40 records in the file, the header counting fewer (a program
        that appended records and died before it wrote the count)."""
        rows = [(f"r{i}", f"memo {i} " + "m" * (i * 30)) for i in range(40)]
        path = write_dbf_table(directory, "name C(8); notes M", rows)
        patch(path, 4, struct.pack("<I", count))
        return 16
    make.__doc__ = f"40 records in the file, {count} counted"
    return make


def plain_table(directory):
    rows = [(f"r{i}", f"memo {i} " + "m" * (i * 40)) for i in range(12)]
    write_dbf_table(directory, "name C(8); notes M", rows)


HOLD_WITH_PYTHON = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
if sys.argv[2] == "flock":
    fcntl.flock(fd, fcntl.LOCK_SH)
else:  # a shared record lock on one block, as a reading program takes
    fcntl.lockf(fd, fcntl.LOCK_SH, 512, 512)
print("held", flush=True)
sys.stdin.read()
"""

HOLD_WITH_PERL = r"""
use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
$t->locksh or die "no lock";
$| = 1;
print "held
";
<STDIN>;
"""


def held_by(argv_of):
    def make(directory):
        plain_table(directory)
        return 20, argv_of(directory)
    return make


CASES = {
    "long character field": long_character_field("words " * 50),
    # Digits where byte 16 alone puts the memo field (byte 45 of the
    # record): a block number of the memo file.
    "long character field, digits in it":
        long_character_field(" " * 35 + "         2" + "words" * 51),
    "long field, neither length adds up": long_field_that_does_not_add_up,
    "lone 0x1A in six memos": lone_mark,
    "lone 0x1A and a split pair": lone_mark_and_split_pair,
    "40 records, 0 counted": records_beyond_count(0),
    "40 records, 30 counted": records_beyond_count(30),
    # A reader's shared lock: --check's own shared locks get past it, a
    # pack's do not.
    "Perl XBase locksh on the table": held_by(
        lambda d: ["perl", "-e", HOLD_WITH_PERL, os.path.join(d, "T.dbf")]),
    "a shared record lock on a block of the memo file": held_by(
        lambda d: [sys.executable, "-c", HOLD_WITH_PYTHON,
                   os.path.join(d, "T.dbt"), "record"]),
    "a shared flock on the memo file": held_by(
        lambda d: [sys.executable, "-c", HOLD_WITH_PYTHON,
                   os.path.join(d, "T.dbt"), "flock"]),
}


def run_case(zelvorn, name, make):
    with tempfile.TemporaryDirectory(prefix="zelvorn-readers-") as directory:
        expected = make(directory)
        holder = None
        if isinstance(expected, tuple):
            expected, argv = expected
            holder = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
            if holder.stdout.readline().strip() != b"held":
                print(f"FAILED: {name}: the lock could not be taken")
                return 1
        try:
            return compare_runs(zelvorn, name, directory, expected)
        finally:
            if holder is not None:
                holder.stdin.close()
                holder.wait()


def compare_runs(zelvorn, name, directory, expected):
    table = os.path.join(directory, "T.dbf")
    memo = os.path.join(directory, "T.dbt")
    before = read_all(table)
    bytes_before = (file_bytes(table), file_bytes(memo))
    check = subprocess.run([zelvorn, "--check", "T"], cwd=directory,
                           capture_output=True)
    pack = subprocess.run([zelvorn, "T"], cwd=directory,
                          capture_output=True)
    problems = []
    if check.returncode != pack.returncode:
        problems.append(f"--check predicted {check.returncode}, "
                        f"the pack ended with {pack.returncode}")
    if pack.returncode != expected:
        problems.append(f"the pack ended with {pack.returncode}, "
                        f"not {expected}: {pack.stderr!r}")
    if pack.returncode == 0:
        after = read_all(table)
        for reader in before:
            if after[reader] != before[reader]:
                problems.append(f"{reader} reads otherwise after the pack")
    elif (file_bytes(table), file_bytes(memo)) != bytes_before:
        problems.append("refused, but the files changed")
    word = "ok" if not problems else "FAILED"
    print(f"{word}: {name}: check {check.returncode}, "
          f"pack {pack.returncode}")
    for problem in problems:
        print(f"    {problem}")
    return len(problems)


def main():
    zelvorn = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:] or list(CASES)
    failed = sum(1 for name in wanted if run_case(zelvorn, name, CASES[name]))
    print(f"{len(wanted) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
