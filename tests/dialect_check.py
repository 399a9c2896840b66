#!/usr/bin/env python3
"""Packs tables of dBASE IV, FoxPro 2.x and Visual FoxPro written by
independent xBase libraries and reads them back with others.

Writers: python3-dbf writes FoxPro (fp) and Visual FoxPro (vfp) tables
with memo blocks of 64, 128, 512 and 1 bytes; Perl's XBase writes dBASE IV
(version 0x8B, 512-byte blocks and, with the header's block size set
before the first memo, 1024) and FoxPro (0xF5, with a 300-byte character
field before the memo fields) tables. Every memo is rewritten a few times
with the library, as users' files grow. zelvorn packs each table; then
every memo, read back by every reader that reads the dialect, must be
what the library wrote, every byte of the table but the memo pointers
must be as it was, and the memo file's header too but its next free
block.

Readers: python3-dbfread, python3-dbf and Perl's XBase. The script
prints what each reader reads back of each table before the pack, and
uses a reader for the comparison only where it reads the table right.

    dialect_check.py [--pending] [--reference PATH] PATH-TO-ZELVORN

--pending: zelvorn does not pack these dialects yet. Each table must then
be refused with status 4 and left as it was (an expected failure, said
as XFAIL); a table that packs fails the check (XPASS), so that the flag
is dropped as soon as zelvorn packs them.

--reference PATH: also run PATH (build/tests/reference_run, the reference
model run on files) on a copy of each table, and require zelvorn's table
and memo file to be the model's byte for byte.

Exits 77 (skipped) when the Debian modules are missing, unless
ZELVORN_REQUIRE_XBASE=1 is set, as CI does.
"""
import os
import random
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
if subprocess.run(["perl", "-MXBase", "-e", "1"],
                  capture_output=True).returncode != 0:
    print("Perl's XBase (libdbd-xbase-perl) is needed")
    sys.exit(1 if os.environ.get("ZELVORN_REQUIRE_XBASE") == "1" else 77)

SUCCESS = b"The memo pack was successfully accomplished!!!"

PERL_WRITER = r'''
use strict; use XBase;
my ($dir, $plan) = @ARGV;
open(my $in, '<', $plan) or die "$plan: $!";
my $t;
while (my $line = <$in>) {
  chomp $line;
  my ($op, @args) = split /\t/, $line, -1;
  if ($op eq 'create') {
    my ($version, $block_size, @fields) = @args;
    my (@n, @ty, @l, @d);
    for (@fields) { my ($a, $b, $c, $e) = split /:/; push @n, $a;
                    push @ty, $b; push @l, $c; push @d, $e; }
    my $memo = hex($version) == 0xF5 ? "$dir/CUST.fpt" : "$dir/CUST.dbt";
    $t = XBase->create(name => "$dir/CUST.dbf", version => hex($version),
                       memofile => $memo, field_names => \@n,
                       field_types => \@ty, field_lengths => \@l,
                       field_decimals => \@d) or die XBase->errstr;
    if ($block_size != 512) {
      # The block size is set before the first memo is written.
      $t->close;
      open(my $m, '+<', $memo) or die "$memo: $!";
      binmode $m; seek($m, 20, 0); print $m pack('v', $block_size);
      close $m;
      $t = XBase->new("$dir/CUST.dbf") or die XBase->errstr;
    }
  } elsif ($op eq 'append') {
    $t->set_record($t->last_record + 1, map { pack 'H*', $_ } @args)
      or die $t->errstr;
  } elsif ($op eq 'update') {
    my ($recno, $field, $hex) = @args;
    $t->update_record_hash($recno, $field => pack('H*', $hex))
      or die $t->errstr;
  } elsif ($op eq 'delete') {
    $t->delete_record($args[0]) or die $t->errstr;
  }
}
$t->close;
'''

PERL_READER = r'''
use strict; use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
  my ($del, @v) = $t->get_record($i);
  print join("\t", $del, map { defined $_ ? unpack("H*", $_) : "-" } @v), "\n";
}
'''


# --- what the libraries write ---------------------------------------------

class Case:
    """One table: its writer, dialect and fields, and the operations that
    build it. `fields` is a list of (name, type, length, decimals);
    `memo_fields` are the names of those that point into the memo file."""

    def __init__(self, name, writer, dialect, block_size, fields, memo_fields,
                 binary_fields):
        self.name = name
        self.writer = writer
        self.dialect = dialect
        self.block_size = block_size
        self.fields = fields
        self.memo_fields = memo_fields
        self.binary_fields = binary_fields
        self.ops = []
        self.truth = []  # per record: [deleted, {field: value}]
        self.new_block_size = None  # --block-size N

    @property
    def memo_name(self):
        return "CUST.dbt" if self.dialect == "dBASE IV" else "CUST.fpt"


def text_of_length(rng, length):
    words = ["ledger", "invoice", "call", "visit", "paid", "late", "order"]
    text = ""
    while len(text) < length:
        text += rng.choice(words) + " "
    return text[:length]


def binary_of_length(rng, length):
    # Bytes 0x1A and 0x1F too: no end mark ends these memos. Each byte is
    # 0x00, 0x1A, 0x1F or 0xFF, or (a fifth of them) any byte.
    special = [0, 0x1A, 0x1F, 0xFF]
    picks = rng.choices(range(5), k=length)
    anything = rng.randbytes(length)
    return bytes(special[p] if p < 4 else anything[i]
                 for i, p in enumerate(picks))


def memo_lengths(block_size):
    """Lengths around the block size: 8 + length ending exactly on a
    block boundary, one byte short of and beyond it, and longer ones."""
    b = max(block_size, 8)
    out = {0, 1, 5, b - 8, b - 7, b - 9, b, 2 * b - 8, 3 * b + 17, 700, 2000}
    return sorted(x for x in out if x >= 0)


def plan_case(case, rng, records=40, rounds=3):
    lengths = memo_lengths(case.block_size)
    def value(field, round_):
        if field in case.binary_fields:
            return binary_of_length(rng, rng.choice(lengths))
        grown = rng.choice(lengths) + 40 * round_
        return text_of_length(rng, grown).encode("ascii")
    for i in range(records):
        row = {}
        for name, typ, length, decimals in case.fields:
            if name in case.memo_fields:
                row[name] = value(name, 0) if i % 5 else b""
            elif typ == "C":
                row[name] = f"c{i:04d}{'x' * (i % 7)}".encode("ascii")
            elif typ == "N":
                row[name] = str(i).encode("ascii")
            elif typ == "B":
                row[name] = float(i) + 0.25
        case.ops.append(("append", row))
        case.truth.append([False, dict(row)])
    # Users' edits: every memo rewritten a few times, growing mostly.
    for round_ in range(1, rounds + 1):
        for i in range(records):
            for name in case.memo_fields:
                if rng.random() < 0.85:
                    v = value(name, round_)
                    case.ops.append(("update", i, name, v))
                    case.truth[i][1][name] = v
    for i in range(0, records, 9):
        case.ops.append(("delete", i))
        case.truth[i][0] = True


def write_python_dbf(case, directory):
    field_list = "; ".join(
        f"{n} {t}({l},{d})" if t == "N" else f"{n} {t}({l})" if t == "C"
        else f"{n} {t} null" if (t == "M" and case.dialect == "Visual FoxPro")
        else f"{n} {t}"
        for n, t, l, d in case.fields)
    table = dbf.Table(os.path.join(directory, "CUST.dbf"), field_list,
                      dbf_type="fp" if case.dialect == "FoxPro" else "vfp",
                      memo_size=case.block_size)
    table.open(dbf.READ_WRITE)
    names = [n for n, _, _, _ in case.fields]
    def py(name, v):
        if name in case.memo_fields and name not in case.binary_fields:
            return v.decode("ascii")
        if isinstance(v, bytes) and name not in case.binary_fields:
            return v.decode("ascii")
        if name == "QTY":
            return int(v)
        return v
    for op in case.ops:
        if op[0] == "append":
            table.append(tuple(py(n, op[1][n]) for n in names))
        elif op[0] == "update":
            dbf.write(table[op[1]], **{op[2].lower(): py(op[2], op[3])})
        elif op[0] == "delete":
            dbf.delete(table[op[1]])
    table.close()


def write_perl_xbase(case, directory):
    version = "8B" if case.dialect == "dBASE IV" else "F5"
    lines = ["\t".join(["create", version, str(case.block_size)] +
                       [f"{n}:{t}:{l}:{d}" for n, t, l, d in case.fields])]
    names = [n for n, _, _, _ in case.fields]
    for op in case.ops:
        if op[0] == "append":
            lines.append("\t".join(["append"] + [op[1][n].hex() for n in names]))
        elif op[0] == "update":
            lines.append("\t".join(["update", str(op[1]), op[2], op[3].hex()]))
        elif op[0] == "delete":
            lines.append(f"delete\t{op[1]}")
    plan = os.path.join(directory, "plan.txt")
    with open(plan, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["perl", "-e", PERL_WRITER, directory, plan], check=True)
    os.remove(plan)


def make_cases(rng):
    cases = []
    for size in (64, 128, 512, 1):
        fp = Case(f"python3-dbf FoxPro, {size}-byte blocks", "python3-dbf",
                  "FoxPro", size,
                  [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                   ("QTY", "N", 5, 0), ("PIC", "G", 10, 0)],
                  ["NOTES", "PIC"], ["PIC"])
        vfp = Case(f"python3-dbf Visual FoxPro, {size}-byte blocks",
                   "python3-dbf", "Visual FoxPro", size,
                   [("NAME", "C", 12, 0), ("NOTES", "M", 4, 0),
                    ("QTY", "N", 5, 0), ("PIC", "P", 4, 0),
                    ("AMOUNT", "B", 8, 0)],
                   ["NOTES", "PIC"], ["PIC"])
        cases += [fp, vfp]
    for size in (512, 1024):
        cases.append(Case(f"Perl XBase dBASE IV, {size}-byte blocks",
                          "Perl XBase", "dBASE IV", size,
                          [("NAME", "C", 12, 0), ("NOTES", "M", 10, 0),
                           ("QTY", "N", 5, 0), ("BLOB", "B", 10, 0)],
                          ["NOTES", "BLOB"], ["BLOB"]))
    cases.append(Case("Perl XBase FoxPro, a 300-byte field before the memos",
                      "Perl XBase", "FoxPro", 512,
                      [("NAME", "C", 300, 0), ("NOTES", "M", 10, 0),
                       ("QTY", "N", 5, 0), ("PIC", "P", 10, 0),
                       ("OLE", "G", 10, 0)],
                      ["NOTES", "PIC", "OLE"], ["PIC", "OLE"]))
    for case in cases:
        plan_case(case, rng)
    # Into other block sizes (.fpt only): the same tables once more.
    import copy
    for name, size in (("python3-dbf FoxPro, 512-byte blocks", 64),
                       ("python3-dbf Visual FoxPro, 64-byte blocks", 16),
                       ("python3-dbf Visual FoxPro, 128-byte blocks", 1),
                       ("python3-dbf FoxPro, 1-byte blocks", 512)):
        case = copy.deepcopy(next(c for c in cases if c.name == name))
        case.name += f", --block-size {size}"
        case.new_block_size = size
        cases.append(case)
    return cases


# --- the readers -----------------------------------------------------------

def as_bytes(v):
    if v is None:
        return b""
    if isinstance(v, str):
        return v.encode("latin-1")
    return bytes(v)


def read_dbfread(case, path):
    table = dbfread.DBF(path, load=True, char_decode_errors="strict",
                        encoding="latin-1")
    rows = [(False, r) for r in table.records] + \
           [(True, r) for r in table.deleted]
    # dbfread lists the live records before the deleted ones: put them
    # back in file order by their NAME, which is unique.
    out = []
    for deleted, r in rows:
        out.append((deleted, {f: as_bytes(r[f]) for f in case.memo_fields},
                    r["NAME"].strip()))
    return out


def read_python_dbf(case, path):
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    try:
        return [(dbf.is_deleted(r),
                 {f: as_bytes(r[f.lower()]) for f in case.memo_fields},
                 r.name.strip()) for r in table]
    finally:
        table.close()


def read_perl_xbase(case, path):
    run = subprocess.run(["perl", "-e", PERL_READER, path],
                         capture_output=True, check=True)
    names = [n for n, _, _, _ in case.fields]
    out = []
    for line in run.stdout.decode().splitlines():
        parts = line.split("\t")
        values = {n: (b"" if p == "-" else bytes.fromhex(p))
                  for n, p in zip(names, parts[1:])}
        out.append((parts[0] == "1", {f: values[f] for f in case.memo_fields},
                    values["NAME"].decode("latin-1").strip()))
    return out


READERS = {"python3-dbfread": read_dbfread, "python3-dbf": read_python_dbf,
           "Perl XBase": read_perl_xbase}


def truth_rows(case):
    names = [case.ops[i][1]["NAME"].decode().strip()
             for i in range(len(case.truth))]
    return {name: (deleted, {f: values[f] for f in case.memo_fields})
            for name, (deleted, values) in zip(names, case.truth)}


def judge_fields(case, rows):
    """Per memo field, what a reader read back against what the library
    was told to write: ("exact",), ("adds", n) where every memo came back
    with at most n bytes added at its end, or ("wrong", how)."""
    truth = truth_rows(case)
    if len(rows) != len(truth) or any(
            deleted != truth[name][0] for deleted, _, name in rows):
        return {f: ("wrong", "records or deletion flags differ")
                for f in case.memo_fields}
    out = {}
    for f in case.memo_fields:
        kinds = {}
        for _, memos, name in rows:
            v, w = memos[f], truth[name][1][f]
            if v == w:
                continue
            if w and v.startswith(w):
                kinds.setdefault("with bytes added", []).append(len(v) - len(w))
            elif v and w.startswith(v):
                kinds.setdefault("cut short", []).append(len(w) - len(v))
            else:
                kinds.setdefault("otherwise wrong", []).append(0)
        if not kinds:
            out[f] = ("exact",)
        elif list(kinds) == ["with bytes added"]:
            out[f] = ("adds", max(kinds["with bytes added"]))
        else:
            out[f] = ("wrong", ", ".join(
                f"{len(v)} {k}" for k, v in sorted(kinds.items())))
    return out


def describe(fields):
    parts = []
    for f, verdict in fields.items():
        if verdict[0] == "exact":
            parts.append(f"{f} exact")
        elif verdict[0] == "adds":
            parts.append(f"{f} with up to {verdict[1]} bytes added at the end")
        else:
            parts.append(f"{f} wrong ({verdict[1]})")
    return ", ".join(parts)


def agrees(case, rows, verdicts):
    """Whether rows read after the pack agree with the library's memos as
    the reader read them before: exactly, or with no more bytes added
    (a reader that reads past a memo's end reads what follows it, which
    a pack changes)."""
    truth = truth_rows(case)
    if len(rows) != len(truth):
        return False
    for deleted, memos, name in rows:
        if deleted != truth[name][0]:
            return False
        for f, verdict in verdicts.items():
            v, w = memos[f], truth[name][1][f]
            if verdict[0] == "exact" and v != w:
                return False
            if verdict[0] == "adds" and not (
                    v.startswith(w) and len(v) - len(w) <= verdict[1]):
                return False
    return True


def try_read(reader, case, path):
    try:
        return READERS[reader](case, path), None
    except Exception as error:  # a reader that cannot read the table
        return None, f"cannot read: {type(error).__name__}: {error}"


# --- the bytes that must not change ---------------------------------------

def table_layout(data, memo_types):
    """The records and the memo fields' places, read here on their own:
    the one-byte field lengths where they add up, else the two-byte
    lengths of character fields."""
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    descriptors = []
    pos = 32
    while data[pos] != 0x0D:
        d = data[pos:pos + 32]
        descriptors.append((chr(d[11]), d[16], d[17]))
        pos += 32
    short = 1 + sum(l for _, l, _ in descriptors)
    lengths = [l if short == record_length or t != "C" else l | h << 8
               for t, l, h in descriptors]
    spans, at = [], 1
    for (t, _, _), l in zip(descriptors, lengths):
        if t in memo_types:
            spans.append((at, at + l))
        at += l
    return count, header_length, record_length, spans


MEMO_TYPES = {"dBASE IV": "MBG", "FoxPro": "MGP", "Visual FoxPro": "MGPW"}


def unchanged_bytes(case, before_table, after_table, before_memo, after_memo):
    """Every byte of the table but the memo pointers, and of the memo
    file's header but its next free block, as it was."""
    problems = []
    count, header_length, record_length, spans = table_layout(
        before_table, MEMO_TYPES[case.dialect])
    if len(before_table) != len(after_table):
        problems.append("the table changed its length")
        return problems
    masked = []
    for data in (before_table, after_table):
        b = bytearray(data)
        for r in range(count):
            start = header_length + r * record_length
            for s, e in spans:
                b[start + s:start + e] = b"\0" * (e - s)
        masked.append(bytes(b))
    if masked[0] != masked[1]:
        first = next(i for i in range(len(masked[0]))
                     if masked[0][i] != masked[1][i])
        problems.append(f"the table differs at byte {first} outside the "
                        "memo pointers")
    if case.dialect == "dBASE IV":
        bs = struct.unpack_from("<H", before_memo, 20)[0] or 512
        header = bs
    else:
        bs = struct.unpack_from(">H", before_memo, 6)[0]
        header = 512
    kept = [(4, header)]
    if case.new_block_size:
        kept = [(4, 6), (8, 512)]
        bs = case.new_block_size
        if struct.unpack_from(">H", after_memo, 6)[0] != bs:
            problems.append("the new memo file's header does not give the "
                            f"block size {bs}")
    if any(before_memo[a:b] != after_memo[a:b] for a, b in kept):
        problems.append("the memo file's header changed beyond its next "
                        "free block" + (" and block size"
                                        if case.new_block_size else ""))
    if len(after_memo) % bs:
        problems.append(f"the new memo file ({len(after_memo)} bytes) is "
                        f"not a whole number of {bs}-byte blocks")
    order = ">I" if case.dialect != "dBASE IV" else "<I"
    next_free = struct.unpack_from(order, after_memo, 0)[0]
    if next_free * bs != len(after_memo):
        problems.append(f"next free block {next_free} is not the end of the "
                        f"new memo file ({len(after_memo)} bytes)")
    return problems


# --- the run -----------------------------------------------------------------

def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return f"byte {i}"
    return f"the lengths, {len(a)} and {len(b)}"


def model_files(reference, case, directory, command):
    """The table and memo file the reference model makes of a copy of the
    files in `directory`, or None where it refuses them."""
    copy_dir = directory + "-model"
    shutil.copytree(directory, copy_dir)
    try:
        run = subprocess.run([reference] + command[1:], cwd=copy_dir,
                             capture_output=True)
        if run.returncode != 0:
            return run.returncode, None, None
        return 0, file_bytes(os.path.join(copy_dir, "CUST.dbf")), \
            file_bytes(os.path.join(copy_dir, case.memo_name))
    finally:
        shutil.rmtree(copy_dir)


def check_case(zelvorn, case, directory, pending, report, reference=None):
    if case.writer == "python3-dbf":
        write_python_dbf(case, directory)
    else:
        write_perl_xbase(case, directory)
    table_path = os.path.join(directory, "CUST.dbf")
    memo_path = os.path.join(directory, case.memo_name)
    before_table, before_memo = file_bytes(table_path), file_bytes(memo_path)

    # What each reader reads of the table as the library left it; each
    # is trusted after the pack with the fields it read right.
    trusted = {}
    for reader in READERS:
        rows, error = try_read(reader, case, table_path)
        if error:
            report.append(f"  {case.name}: {reader}: {error}")
            continue
        verdicts = judge_fields(case, rows)
        report.append(f"  {case.name}: {reader}: {describe(verdicts)}")
        right = {f: v for f, v in verdicts.items() if v[0] != "wrong"}
        if right:
            trusted[reader] = right
    if not trusted:
        print(f"{case.name}: no reader reads the table as written")
        return 1

    command = [zelvorn, "CUST"]
    if case.new_block_size:
        command[1:1] = ["--block-size", str(case.new_block_size)]
    # --check first: it changes nothing and foresees the pack's status.
    check = subprocess.run([command[0], "--check"] + command[1:],
                           cwd=directory, capture_output=True)
    model = None
    if reference and not pending:
        model = model_files(reference, case, directory, command)
    run = subprocess.run(command, cwd=directory, capture_output=True)
    if pending and case.new_block_size:
        # Not an option yet: the usage error, nothing touched.
        if run.returncode == 1 and file_bytes(memo_path) == before_memo:
            print(f"XFAIL {case.name}: --block-size is not an option yet")
            return 0
        print(f"XPASS {case.name}: status {run.returncode}: drop --pending")
        return 1
    if pending:
        left = (file_bytes(table_path) == before_table and
                file_bytes(memo_path) == before_memo and
                not os.path.exists(os.path.join(directory, "trovelix.bak")))
        if run.returncode == 4 and left:
            print(f"XFAIL {case.name}: refused with status 4, files unchanged")
            return 0
        print(f"XPASS {case.name}: status {run.returncode}; zelvorn no longer "
              "refuses this dialect: drop --pending")
        return 1
    if run.returncode != 0 or not run.stdout.endswith(SUCCESS):
        print(f"{case.name}: zelvorn ended with {run.returncode}: "
              f"{run.stdout!r} {run.stderr!r}")
        return 1
    failures = 0
    if check.returncode != run.returncode:
        failures += 1
        print(f"{case.name}: --check foresaw status {check.returncode}, the "
              f"pack ended with {run.returncode}")
    after_table, after_memo = file_bytes(table_path), file_bytes(memo_path)
    if model is not None:
        status, model_table, model_memo = model
        if status != 0:
            failures += 1
            print(f"{case.name}: zelvorn packs what the reference model "
                  f"refuses with status {status}")
        else:
            for what, got, want in (("table", after_table, model_table),
                                    ("memo file", after_memo, model_memo)):
                if got != want:
                    failures += 1
                    print(f"{case.name}: the {what} differs from the "
                          f"reference model's at "
                          f"{first_difference(got, want)}")
    if file_bytes(os.path.join(directory, "trovelix.bak")) != before_memo:
        failures += 1
        print(f"{case.name}: trovelix.bak is not the old memo file")
    shrinks = (not case.new_block_size or
               case.new_block_size <= case.block_size)
    if shrinks and not len(after_memo) < len(before_memo):
        failures += 1
        print(f"{case.name}: memo file not smaller: {len(before_memo)} -> "
              f"{len(after_memo)}")
    for problem in unchanged_bytes(case, before_table, after_table,
                                   before_memo, after_memo):
        failures += 1
        print(f"{case.name}: {problem}")
    if case.new_block_size and case.new_block_size < 8:
        # Perl's XBase reads a memo's 8-byte header from its first block
        # alone, so it reads no .fpt of blocks under 8 bytes (see above).
        trusted.pop("Perl XBase", None)
    for reader, verdicts in trusted.items():
        rows, error = try_read(reader, case, table_path)
        if error:
            failures += 1
            print(f"{case.name}: {reader} after the pack: {error}")
        elif not agrees(case, rows, verdicts):
            failures += 1
            print(f"{case.name}: {reader} reads other memos after the pack: "
                  f"{describe(judge_fields(case, rows))}")
    readers = "; ".join(f"{r} ({', '.join(v)})" for r, v in trusted.items())
    print(f"{case.name}: packed {len(before_memo)} -> {len(after_memo)} "
          f"bytes, read back equal by {readers}")
    return failures


def main():
    args = sys.argv[1:]
    pending = "--pending" in args
    args = [a for a in args if a != "--pending"]
    reference = None
    if "--reference" in args:
        at = args.index("--reference")
        reference = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    zelvorn = os.path.abspath(args[0])
    rng = random.Random(20261225)
    failures = 0
    report = []
    for case in make_cases(rng):
        with tempfile.TemporaryDirectory(prefix="zelvorn-dialect-") as d:
            failures += check_case(zelvorn, case, d, pending, report,
                                   reference)
    print("What each reader read back of each table before the pack:")
    print("\n".join(report))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
