#!/usr/bin/env python3
"""After a salvage, every reader reads every healthy memo as it read it
before the damage, and opens the table without error.

Each case has a table written by a library (python3-dbf for dBASE III,
FoxPro and Visual FoxPro, Perl's XBase for dBASE IV), read by
python3-dbf, python3-dbfread and Perl's XBase. Then its files are
damaged: one memo field is pointed outside the memo file, one (where
the dialect has memo headers) at a block inside another memo's text,
which begins no memo, and the memo file is cut inside its last memo.
`zelvorn --salvage` must end with 23, name each of the three fields, keep
the damaged memo file as trovelix.bak byte for byte, and every reader
must open the table and read each other memo as before, the two fields
made blank as empty, and the cut memo as the start of what it was.

    salvage_readers_check.py PATH-TO-ZELVORN

Prints one line per case. Exits 77 (skipped) when a reader is missing,
unless ZELVORN_REQUIRE_XBASE=1 is set, as CI does.
"""
import os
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

if subprocess.run(["perl", "-MXBase", "-e", "1"],
                  capture_output=True).returncode != 0:
    print("Perl's XBase (libdbd-xbase-perl) is needed")
    sys.exit(1 if os.environ.get("ZELVORN_REQUIRE_XBASE") == "1" else 77)

PERL_READER = r'''
use strict; use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
  my ($del, @v) = $t->get_record($i);
  defined $del or die $t->errstr;
  print join("\t", map { defined $_ ? unpack("H*", $_) : "-" } @v), "\n";
}
'''

PERL_WRITER = r'''
use strict; use XBase;
my ($dir, @texts) = @ARGV;
my $t = XBase->create(name => "$dir/T.dbf", version => 0x8B,
                      memofile => "$dir/T.dbt",
                      field_names => ["NAME", "NOTES"],
                      field_types => ["C", "M"], field_lengths => [12, 10],
                      field_decimals => [0, 0]) or die XBase->errstr;
my $i = 0;
for my $text (@texts) {
  $t->set_record($i, "r$i", $text) or die $t->errstr;
  ++$i;
}
$t->close;
'''

# The memos: the first long enough that a block inside it holds only
# text, the last long enough to be cut in its middle.
TEXTS = ["The first memo, long. " * 60,
         "second memo",
         "third memo, to be pointed elsewhere",
         "fourth memo, short",
         "fifth memo, pointed outside the file",
         "The last memo, which the file loses the end of. " * 40]


def read_dbfread(path):
    table = dbfread.DBF(path, encoding="latin-1", load=True)
    return [[str(v) if v is not None else "" for v in r.values()]
            for r in table.records]


def read_dbf(path):
    table = dbf.Table(path, codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        return [[str(v).rstrip() if v is not None else "" for v in record]
                for record in table]
    finally:
        table.close()


def read_perl(path):
    run = subprocess.run(["perl", "-e", PERL_READER, path],
                         capture_output=True, check=True)
    return [[bytes.fromhex(v).decode("latin-1") if v != "-" else ""
             for v in line.split("\t")]
            for line in run.stdout.decode().splitlines()]


READERS = (("dbfread", read_dbfread), ("python3-dbf", read_dbf),
           ("perl XBase", read_perl))


def read_all(path):
    views = {}
    for name, reader in READERS:
        try:
            views[name] = reader(path)
        except Exception as error:  # a reader's failure is its view too
            views[name] = f"error: {error!r}"
    return views


def layout(table):
    """Where the records begin, their length, and the NOTES field's offset
    and width."""
    header_length, record_length = struct.unpack_from("<HH", table, 8)
    offset = 1
    at = 32
    while table[at] != 0x0D:
        name = table[at:at + 11].split(b"\0")[0]
        length = table[at + 16]
        if name == b"NOTES":
            return header_length, record_length, offset, length
        offset += length
        at += 32
    raise ValueError("no NOTES field")


def pointer_at(table, record, shape):
    start, length, offset, width = shape
    field = table[start + record * length + offset:][:width]
    if width == 4:
        return struct.unpack("<I", field)[0]
    return int(field.strip() or b"0")


def put_pointer(table, record, block, shape):
    start, length, offset, width = shape
    at = start + record * length + offset
    if width == 4:
        table[at:at + 4] = struct.pack("<I", block)
    else:
        table[at:at + 10] = str(block).rjust(10).encode()


def block_size_of(memo, kind):
    if kind == "fpt":
        return struct.unpack_from(">H", memo, 6)[0]
    if kind == "dbt4":
        return struct.unpack_from("<H", memo, 20)[0] or 512
    return 512


def write_table(directory, kind):
    if kind == "dbt4":
        subprocess.run(["perl", "-e", PERL_WRITER, directory] + TEXTS,
                       check=True)
        return "T.dbt"
    dbf_type = {"dbt3": "db3", "fpt": "fp", "vfp": "vfp"}[kind]
    table = dbf.Table(os.path.join(directory, "T.dbf"),
                      "NAME C(12); NOTES M", dbf_type=dbf_type,
                      codepage="cp1252")
    table.open(dbf.READ_WRITE)
    for i, text in enumerate(TEXTS):
        table.append((f"r{i}", text))
    table.close()
    return "T.dbt" if kind == "dbt3" else "T.fpt"


def damage(directory, memo_name, kind):
    """Points record 4 outside the file and, where memos have heads,
    record 2 into the first memo's text; cuts the memo file inside the
    last memo. Returns the damaged fields' records."""
    table_path = os.path.join(directory, "T.dbf")
    memo_path = os.path.join(directory, memo_name)
    table = bytearray(open(table_path, "rb").read())
    memo = open(memo_path, "rb").read()
    shape = layout(table)
    size = block_size_of(memo, "fpt" if kind in ("fpt", "vfp") else kind)
    put_pointer(table, 4, 999999, shape)
    damaged = [4]
    if kind != "dbt3":
        first = pointer_at(table, 0, shape)
        put_pointer(table, 2, first + 1024 // size, shape)
        damaged.append(2)
    last = pointer_at(table, 5, shape)
    # Cut 300 bytes into the last memo's data: its head (8 bytes) and
    # part of its text are kept.
    head = 0 if kind == "dbt3" else 8
    memo = memo[:last * size + head + 300]
    damaged.append(5)
    open(table_path, "wb").write(table)
    open(memo_path, "wb").write(memo)
    return sorted(damaged), memo


def run_case(zelvorn, kind):
    problems = []
    with tempfile.TemporaryDirectory() as directory:
        memo_name = write_table(directory, kind)
        table_path = os.path.join(directory, "T.dbf")
        before = read_all(table_path)
        damaged, damaged_memo = damage(directory, memo_name, kind)
        run = subprocess.run([zelvorn, "-q", "--salvage", "T"],
                             cwd=directory, capture_output=True)
        # The fields, each a line; a memo file cut short may also have a
        # next free block behind its end, said in a note of its own.
        lines = [line for line in run.stderr.decode().splitlines()
                 if ": record " in line]
        if run.returncode != 23:
            problems.append(f"the salvage ended with {run.returncode}: "
                            f"{run.stderr!r}")
        if len(lines) != len(damaged) or not all(
                f"record {r + 1}, field NOTES:" in line
                for r, line in zip(damaged, lines)):
            problems.append(f"standard error names otherwise: {lines!r}")
        backup = os.path.join(directory, "trovelix.bak")
        if not os.path.exists(backup) or \
                open(backup, "rb").read() != damaged_memo:
            problems.append("trovelix.bak is not the damaged memo file")
        after = read_all(table_path)
        for name, _ in READERS:
            was, now = before[name], after[name]
            # python3-dbf reads no dBASE IV table at all, before or after.
            if kind == "dbt4" and name == "python3-dbf" and \
                    isinstance(was, str) and "not supported" in was and \
                    now == was:
                continue
            if isinstance(was, str) or isinstance(now, str):
                problems.append(f"{name}: before {str(was)[:80]}, "
                                f"after {str(now)[:80]}")
                continue
            for record, (old, new) in enumerate(zip(was, now)):
                if record in damaged[:-1] and new[1] != "":
                    problems.append(f"{name}: record {record + 1} is not "
                                    f"blank: {new[1][:40]!r}")
                elif record == damaged[-1] and not (
                        new[1] and old[1].startswith(new[1].rstrip("\0"))):
                    problems.append(f"{name}: the cut memo reads "
                                    f"{new[1][:40]!r}")
                elif record not in damaged and new != old:
                    problems.append(f"{name}: record {record + 1} reads "
                                    f"otherwise")
            if len(was) != len(now):
                problems.append(f"{name}: {len(now)} records, not {len(was)}")
    print(f"{'ok' if not problems else 'FAILED'}: {kind}")
    for problem in problems:
        print(f"    {problem}")
    return len(problems)


def main():
    zelvorn = os.path.abspath(sys.argv[1])
    kinds = ["dbt3", "dbt4", "fpt", "vfp"]
    failed = sum(1 for kind in kinds if run_case(zelvorn, kind))
    print(f"{len(kinds) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
