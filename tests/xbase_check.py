#!/usr/bin/env python3
"""Packs a table written by an independent xBase library and reads it
back with another: every record's memo texts must be unchanged and the
memo file smaller. Then the same for tables named with dots
(data.v2/CUST, my.table.dbf) beside the tables the dots might be taken
to name, which must be left alone; and a table reached through links.

python3-dbf writes the table (its memo updates leave the old blocks
behind, as dBASE does); zelvorn packs it; python3-dbfread, and
python3-dbf again, read every memo back.

    xbase_check.py PATH-TO-ZELVORN

Exits 77 (skipped) when the Debian modules are missing, unless
ZELVORN_REQUIRE_XBASE=1 is set, as CI does.
"""
import os
import random
import subprocess
import sys
import tempfile

try:
    import dbf
    import dbfread
except ImportError as error:
    print(f"python3-dbf and python3-dbfread are needed: {error}")
    sys.exit(1 if os.environ.get("ZELVORN_REQUIRE_XBASE") == "1" else 77)


def memo_texts_dbfread(path):
    table = dbfread.DBF(path, load=True, char_decode_errors="strict")
    rows = list(table.records) + list(table.deleted)
    return sorted((r["NAME"], r["NOTES"] or "", r["REMARKS"] or "") for r in rows)


def memo_texts_dbf(path):
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    try:
        return sorted((r.name.strip(), r.notes.rstrip(), r.remarks.rstrip())
                      for r in table)
    finally:
        table.close()


def text_of_length(rng, length):
    words = ["ledger", "invoice", "call", "visit", "paid", "late", "order"]
    text = ""
    while len(text) < length:
        text += rng.choice(words) + " "
    return text[:length].rstrip() + "." if length > 1 else "x"


def make_table(directory, rng, name="CUST"):
    path = os.path.join(directory, name + ".dbf")
    table = dbf.Table(path, "name C(12); notes M; qty N(5,0); remarks M",
                      dbf_type="db3")
    table.open(dbf.READ_WRITE)
    # Lengths around the block size too: a memo of 510 characters ends
    # with its end mark split across two blocks.
    lengths = [0, 1, 100, 509, 510, 511, 512, 1023, 1500, 4000, 9000]
    for i in range(120):
        notes = text_of_length(rng, rng.choice(lengths)) if i % 4 else ""
        remarks = text_of_length(rng, rng.randrange(1, 700)) if i % 3 else ""
        table.append((f"cust{i:04d}", notes, i, remarks))
    # Edits: dBASE III writes a changed memo to new blocks and leaves the
    # old ones behind.
    for record in table:
        if rng.random() < 0.6:
            dbf.write(record, notes=text_of_length(rng, rng.choice(lengths)))
        if rng.random() < 0.3:
            dbf.write(record, remarks=text_of_length(rng, rng.randrange(1, 900)))
    for record in list(table)[::17]:
        dbf.delete(record)
    table.close()
    return path


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def check_names_with_dots(zelvorn, rng):
    """Names whose directory or base name holds dots pack their own
    table; the tables the dots once led to are left alone."""
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zelvorn-xbase-") as directory:
        os.mkdir(os.path.join(directory, "data.v2"))
        targets = {"data.v2/CUST": make_table(os.path.join(directory, "data.v2"), rng),
                   "my.table.dbf": make_table(directory, rng, "my.table")}
        decoys = [make_table(directory, rng, "data"), make_table(directory, rng, "my")]
        decoys += [d[:-4] + ".dbt" for d in decoys]
        decoy_bytes = {d: file_bytes(d) for d in decoys}
        for argument, table_path in targets.items():
            memo_path = table_path[:-4] + ".dbt"
            before = memo_texts_dbfread(table_path)
            size_before = os.path.getsize(memo_path)
            run = subprocess.run([zelvorn, argument], cwd=directory,
                                 capture_output=True)
            backup = os.path.join(directory, "trovelix.bak")
            if os.path.exists(backup):  # out of the next run's way
                os.rename(backup, os.path.join(
                    directory, "kept-" + argument.replace("/", "_")))
            if run.returncode != 0 or memo_texts_dbfread(table_path) != before:
                failures += 1
                print(f"{argument}: status {run.returncode}, {run.stderr!r}")
            if not os.path.getsize(memo_path) < size_before:
                failures += 1
                print(f"{argument}: memo file not smaller")
        for decoy, data in decoy_bytes.items():
            if file_bytes(decoy) != data:
                failures += 1
                print(f"{os.path.basename(decoy)} was changed")
    return failures


def check_links(zelvorn, rng):
    """A table kept elsewhere and reached through links (work/CUST.dbf
    and work/CUST.dbt leading to ../real/): packed from work/, real/
    holds the packed files, the links still lead to them, and every memo
    reads the same through the links and in real/."""
    failures = 0
    with tempfile.TemporaryDirectory(prefix="zelvorn-xbase-") as directory:
        real = os.path.join(directory, "real")
        work = os.path.join(directory, "work")
        os.mkdir(real)
        os.mkdir(work)
        table_path = make_table(real, rng)
        memo_path = os.path.join(real, "CUST.dbt")
        for name in ("CUST.dbf", "CUST.dbt"):
            os.symlink(os.path.join("..", "real", name), os.path.join(work, name))
        before = memo_texts_dbfread(table_path)
        before_dbf = memo_texts_dbf(table_path)
        size_before = os.path.getsize(memo_path)
        run = subprocess.run([zelvorn, "CUST"], cwd=work, capture_output=True)
        if run.returncode != 0:
            print(f"links: status {run.returncode}, {run.stderr!r}")
            return 1
        for name in ("CUST.dbf", "CUST.dbt"):
            link = os.path.join(work, name)
            if not os.path.islink(link) or os.readlink(link) != f"../real/{name}":
                failures += 1
                print(f"links: work/{name} is no longer the link it was")
        for path in (os.path.join(work, "CUST.dbf"), table_path):
            if memo_texts_dbfread(path) != before:
                failures += 1
                print(f"links: dbfread reads other memos from {path}")
            if memo_texts_dbf(path) != before_dbf:
                failures += 1
                print(f"links: python3-dbf reads other memos from {path}")
        if not os.path.getsize(memo_path) < size_before:
            failures += 1
            print("links: real/CUST.dbt is not smaller")
        if os.path.getsize(os.path.join(work, "trovelix.bak")) != size_before:
            failures += 1
            print("links: work/trovelix.bak is not the old memo file")
    return failures


def main():
    zelvorn = os.path.abspath(sys.argv[1])
    rng = random.Random(20261222)
    with tempfile.TemporaryDirectory(prefix="zelvorn-xbase-") as directory:
        table_path = make_table(directory, rng)
        memo_path = os.path.join(directory, "CUST.dbt")
        before = memo_texts_dbfread(table_path)
        before_dbf = memo_texts_dbf(table_path)
        size_before = os.path.getsize(memo_path)

        run = subprocess.run([zelvorn, "CUST"], cwd=directory,
                             capture_output=True)
        if run.returncode != 0:
            print(f"zelvorn ended with {run.returncode}: {run.stdout!r} {run.stderr!r}")
            return 1
        if not run.stdout.endswith(b"The memo pack was successfully accomplished!!!"):
            print(f"unexpected output {run.stdout!r}")
            return 1

        after = memo_texts_dbfread(table_path)
        after_dbf = memo_texts_dbf(table_path)
        size_after = os.path.getsize(memo_path)
        failures = 0
        if after != before:
            failures += 1
            for old, new in zip(before, after):
                if old != new:
                    print(f"dbfread: {old[0]} changed")
        if after_dbf != before_dbf:
            failures += 1
            print("python3-dbf reads other memo texts after the pack")
        if not size_after < size_before:
            failures += 1
            print(f"memo file not smaller: {size_before} -> {size_after}")
        with open(os.path.join(directory, "trovelix.bak"), "rb") as backup:
            if len(backup.read()) != size_before:
                failures += 1
                print("trovelix.bak is not the old memo file")
        print(f"{len(before)} records, memo file {size_before} -> {size_after} bytes")
    failures += check_names_with_dots(zelvorn, rng)
    failures += check_links(zelvorn, rng)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
