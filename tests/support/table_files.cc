// The tables the sweeps pack (tests/support/fault_sweep.h): their files as they
// lie on disk, written with the fixture writers. Apart from the real
// runs of fault_sweep.cc, so that the sweeps on the simulated file
// system build where those runs do not (the Windows build).
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fixture.h"
#include "tests/support/salvage_cases.h"

namespace zelvorn {
namespace testing_util {

using fixture::Field;
using fixture::memo_ref;
using fixture::MemoFile;
using fixture::Record;

// Memos go in before the records are built, because a record's memo field is made from the number
// add_memo returned. Grace's empty field covers a record without a memo.
TableFiles cust_table_files() {
  MemoFile memo;
  memo.add_garbage(6);
  std::uint32_t first = memo.add_memo(std::string(700, 'a'));
  memo.add_garbage(3);
  std::uint32_t second = memo.add_memo("short note");
  std::vector<Field> fields = fixture::name_and_notes();
  std::vector<Record> records = {{{"Ada", memo_ref(first)}},
                                 {{"Grace", ""}},
                                 {{"Charles", memo_ref(second)}}};
  return {"CUST",
          "CUST",
          "CUST.dbf",
          "CUST.dbt",
          fixture::table_bytes(fields, records),
          memo.bytes()};
}

TableFiles mixed_table_files() {
  MemoFile memo;
  memo.add_garbage(2);
  std::uint32_t longer = memo.add_memo(std::string(600, 'l'));
  memo.add_garbage(1);
  std::uint32_t shared = memo.add_memo("shared");
  // 511 bytes of text leave one byte free in a 512-byte block, so a two-byte end mark (1A 1A) has
  // its second byte in the next block.
  std::uint32_t split = memo.add_memo(std::string(511, 's'));
  memo.add_garbage(3);
  std::uint32_t tail = memo.add_raw("short tail\x1A\x1A");
  std::vector<Field> fields = {{"NAME", 'C', 8},
                               {"NOTES", 'M', 10},
                               {"QTY", 'N', 3},
                               {"EXTRA", 'M', 10}};
  // The deleted record refers to a memo that the live record "a" uses as well, in another field.
  // That memo is therefore in use whether or not deleted records count.
  Record deleted{{"b", memo_ref(shared), "", ""}, true};
  std::vector<Record> records = {
      {{"a", memo_ref(longer), "1", memo_ref(shared)}},
      deleted,
      {{"c", "", "3", memo_ref(split)}},
      {{"d", memo_ref(tail), "4", ""}}};
  // The second name is in lower case and the file names in upper case, so they match only when
  // case is ignored.
  return {"MIXED",
          "mixed",
          "MIXED.DBF",
          "MIXED.DBT",
          fixture::table_bytes(fields, records),
          memo.bytes()};
}

TableFiles sector_table_files() {
  MemoFile memo;
  memo.add_garbage(15);
  std::vector<Record> records;
  // The count and the field widths belong together. The header takes 32 bytes, 32 for each of the
  // two fields and one end byte; a record takes a deletion mark, 21 and 10 bytes. Record 12 starts
  // at 97 + 12 * 32 = 481 and its memo field at 481 + 1 + 21 = 503, so the field's last byte lies
  // past the first 512 bytes of the file.
  for (int i = 0; i < 13; ++i) {
    records.push_back({{"r" + std::to_string(i),
                        memo_ref(memo.add_memo("memo " + std::to_string(i)))}});
  }
  // A header of 97 bytes and records of 32: the last record's memo field
  // lies at bytes 503 to 512.
  std::vector<Field> fields = {{"NAME", 'C', 21}, {"NOTES", 'M', 10}};
  return {"SECTOR",
          "SECTOR",
          "SECTOR.dbf",
          "SECTOR.dbt",
          fixture::table_bytes(fields, records),
          memo.bytes()};
}

TableFiles foxpro_table_files() {
  fixture::FptMemoFile memo(64);
  memo.add_garbage(3);
  // 8 header bytes and 56 of text: the memo ends on its block's end.
  std::uint32_t exact = memo.add_memo(std::string(56, 'e'));
  memo.add_garbage(2);
  std::uint32_t picture = memo.add_memo(std::string(150, 'p'), 0);
  memo.add_garbage(1);
  std::uint32_t last = memo.add_memo("tail");
  // The file ends right behind the last memo's data, inside its block.
  std::string bytes = memo.bytes();
  // "tail" takes 8 header bytes and 4 of text, 12 of its block's 64, so 52 bytes of padding are
  // cut off. This holds only while that memo is the last one added and fits in one block.
  bytes.resize(bytes.size() - (64 - 12));
  std::vector<Field> fields = {
      {"NAME", 'C', 20}, {"NOTES", 'M', 10}, {"PIC", 'P', 10}};
  // Ada's NOTES and Charles's PIC refer to the same memo, so it is shared across two records and
  // two different fields.
  std::vector<Record> records = {
      {{"Ada", memo_ref(exact), memo_ref(picture)}},
      {{"Grace", "", ""}},
      {{"Charles", memo_ref(last), memo_ref(exact)}}};
  fixture::TableOptions fox;
  fox.signature = 0xF5;
  return {"FOXPRO",
          "CUST",
          "CUST.dbf",
          "CUST.fpt",
          fixture::table_bytes(fields, records, fox),
          bytes};
}

TableFiles visual_foxpro_table_files() {
  fixture::FptMemoFile memo(64);
  memo.add_garbage(2);
  std::uint32_t notes = memo.add_memo(std::string(100, 'n'));
  memo.add_garbage(4);
  std::uint32_t blob = memo.add_memo(std::string(300, '\x01'), 2);
  std::uint32_t shared = memo.add_memo("shared");
  std::vector<Field> fields = {
      {"NAME", 'C', 8}, {"NOTES", 'M', 4}, {"BLOB", 'W', 4}};
  using fixture::memo_ref4;
  // The memo fields here are 4 bytes wide, so their references come from memo_ref4 and not from
  // memo_ref, which serves the 10-byte fields of the other tables.
  Record deleted{{"d", memo_ref4(shared), ""}, true};
  std::vector<Record> records = {{{"a", memo_ref4(notes), memo_ref4(blob)}},
                                 deleted,
                                 {{"c", "", memo_ref4(shared)}}};
  fixture::TableOptions vfp;
  vfp.signature = 0x30;
  vfp.flags = 0x02;
  return {"VFP",
          "CUST",
          "CUST.dbf",
          "CUST.fpt",
          fixture::table_bytes(fields, records, vfp),
          memo.bytes()};
}

TableFiles dbase4_table_files() {
  fixture::Dbase4MemoFile memo(1024);
  memo.add_garbage(2);
  // 8 header bytes and 1016 of text: one whole block of 1024.
  std::uint32_t exact = memo.add_memo(std::string(1016, 'x'));
  memo.add_garbage(1);
  // With its 8 header bytes this memo takes 2508 bytes, so it runs into a third block of 1024.
  std::uint32_t longer = memo.add_memo(std::string(2500, 'l'));
  std::uint32_t binary = memo.add_memo(std::string(40, '\x02'));
  std::vector<Field> fields = {
      {"NAME", 'C', 20}, {"NOTES", 'M', 10}, {"BIN", 'B', 10}};
  // Ada, the first record, refers to memos that lie behind the one Grace uses: the order of the
  // records is not the order of the memos.
  std::vector<Record> records = {{{"Ada", memo_ref(longer), memo_ref(binary)}},
                                 {{"Grace", memo_ref(exact), ""}}};
  fixture::TableOptions four;
  four.signature = 0x8B;
  return {"DBASE4K",
          "CUST",
          "CUST.dbf",
          "CUST.dbt",
          fixture::table_bytes(fields, records, four),
          memo.bytes()};
}

TableFiles many_memos_table_files() {
  MemoFile memo;
  std::vector<std::uint32_t> blocks;
  for (int i = 0; i < 1500; ++i) {
    if (i % 7 == 0) memo.add_garbage(1);
    // Lengths run from 1 to 900 bytes: memo 0 has 1, memo 1 has 38, memo 25 has 1 + 925 % 900 =
    // 26. The letter changes from one memo to the next, so swapped neighbours show up in the
    // bytes.
    blocks.push_back(
        memo.add_memo(std::string(1 + (i * 37) % 900, 'a' + i % 26)));
  }
  std::vector<Record> records;
  for (int i = 0; i < 1500; ++i) {
    // A fixed shuffle: every 13th record shares the memo of the one before.
    std::uint32_t block = blocks[(i * 601) % 1500];
    // Record 12 takes memo 611 from record 11 in place of its own, 1212, which no record then
    // refers to. The table so has shared memos and unused ones.
    if (i % 13 == 12) block = blocks[((i - 1) * 601) % 1500];
    records.push_back({{"r" + std::to_string(i), memo_ref(block)}});
  }
  return {"MANY",
          "MANY",
          "MANY.DBF",
          "MANY.DBT",
          fixture::table_bytes(fixture::name_and_notes(6), records),
          memo.bytes()};
}

PackStatus packed_status_of(const TableFiles& table) {
  return table.salvage ? PackStatus::kSalvaged : PackStatus::kOk;
}

// The case supplies both the damaged files and the bytes expected after a salvage, so the two stay
// in step. Setting the salvage flag is what makes packed_status_of expect kSalvaged.
TableFiles salvage_table_files(int dialect) {
  const fixture::SalvageCase c =
      fixture::salvage_case(dialect, fixture::kAllDamage);
  std::string name =
      std::string("SALVAGE ") + fixture::salvage_dialect_name(dialect);
  // This also replaces the space within the "SALVAGE " prefix, so the name has no spaces at all.
  for (char& ch : name) ch = ch == ' ' ? '_' : ch;
  TableFiles table = {name, "T", "T.dbf", "T" + c.extension, c.table, c.memo};
  table.salvage = true;
  table.salvaged_table = c.packed_table;
  table.salvaged_memo = c.packed_memo;
  return table;
}

}  // namespace testing_util
}  // namespace zelvorn
