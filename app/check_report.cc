/*
 * Turns the result of a check into lines of text on the stream the caller passes. One entry point
 * reports a single table, building each line from small helpers that return strings; the other
 * closes a run of several tables with a row for each and a sum. The flags in the check say how far
 * it got, and they decide which lines appear, because fields behind an unset flag carry no result.
 * The check is only read, and write errors are left for the caller to find on the stream.
 */
#include "app/check_report.h"

#include <algorithm>
#include <string>

#include "app/size_text.h"
#include "base/pack_status.h"
#include "check/memo_map.h"
#include "dbase/dialect.h"

namespace zelvorn {

namespace {

// Pads the label to 16 columns so that the texts line up; an empty label gives a continuation line
// under the item before.
void item(std::FILE* out, const char* label, const std::string& text) {
  std::fprintf(out, "%-16s%s\n", label, text.c_str());
}

std::string table_line(const MemoFileCheck& check) {
  if (!check.layout_read) return check.table_path;
  std::int32_t count = check.layout.record_count;
  // The count is held signed, so a set high bit shows up as a negative number. The cast prints it
  // as unsigned: -1 is told as 4294967295.
  if (count < 0) {
    return check.table_path + ", no records (the record count " +
           std::to_string(static_cast<std::uint32_t>(count)) +
           " has its high bit set)";
  }
  return check.table_path + ", " + std::to_string(count) +
         (count == 1 ? " record" : " records");
}

std::string memo_fields_line(const FieldLayout& layout) {
  if (layout.memo_field_names.empty()) return "none";
  std::string names;
  for (const std::string& name : layout.memo_field_names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// Blocks of a size not dBASE III's are said with their size.
std::string blocks_text(std::uint64_t blocks, std::uint32_t block_size,
                        const MemoFileCheck& check) {
  // Dialects are compared by address, so this holds only while shape.dialect points at the shared
  // kDbase3 object and not at a copy.
  if (check.shape.dialect == &kDbase3) return count_blocks(blocks);
  return count_blocks(blocks) + " of " + std::to_string(block_size) + " bytes";
}

// The dialect is named where it is not dBASE III, whose reports stay as
// they always were.
std::string memo_file_line(const MemoFileCheck& check) {
  std::string name = check.memo_path;
  if (check.dialect_known && check.shape.dialect != &kDbase3) {
    name += std::string(" (") + check.shape.dialect->name + ")";
  }
  if (!check.memo_size_known) return name;
  // A header not read, or not trusted, gives no block size.
  if (!check.memo_readable && check.shape.dialect != &kDbase3) {
    return name + ", " + std::to_string(check.memo_bytes) + " bytes";
  }
  // A dBASE III file gets here even when memo_readable is false; its block size is then whatever
  // the shape holds.
  const std::uint32_t size = check.shape.block_size;
  return name + ", " +
         blocks_text(blocks_of(check.memo_bytes, size), size, check) + " (" +
         std::to_string(check.memo_bytes) + " bytes)";
}

void print_pointers(const MemoFileCheck& check, std::FILE* out) {
  // Without a walk over the pointers there are no block counts, so the lines on packing, freed
  // space and the map are left out as well.
  if (!check.pointers_walked) {
    item(out, "Memo pointers:", "not examined");
    return;
  }
  std::string pointers;
  if (check.pointer_count == 0) {
    pointers = "none";
  } else if (check.damaged_pointers == 0) {
    pointers = std::to_string(check.pointer_count) + ", their memos take " +
               count_blocks(check.pointer_blocks);
  } else {
    pointers = std::to_string(check.pointer_count) + ", " +
               std::to_string(check.damaged_pointers) +
               " of them damaged; the memos of the others take " +
               count_blocks(check.pointer_blocks);
  }
  // Old blocks told beside new ones only where they are of one size.
  const bool reblocked = check.shape.new_block_size != check.shape.block_size;
  // The suffix continues the block count that ends the text so far, as in "take 40 blocks of 64
  // bytes". With no pointers the text is "none", which has no count to continue.
  if (reblocked && check.pointer_count > 0) {
    pointers += " of " + std::to_string(check.shape.new_block_size) + " bytes";
  } else if (check.distinct_blocks != check.pointer_blocks) {
    pointers += " (" + std::to_string(check.distinct_blocks) + " distinct)";
  }
  item(out, "Memo pointers:", pointers);
  const MemoFileShape& shape = check.shape;
  // check_several in main.cc works out its row's new size by the same product, so the two must
  // change together. For example, 40 blocks of 512 bytes make 20480.
  std::uint64_t new_bytes = check.new_memo_blocks * shape.new_block_size;
  item(out, "After packing:",
       blocks_text(check.new_memo_blocks, shape.new_block_size, check) + " (" +
           std::to_string(new_bytes) + " bytes)");
  bool grows = false;
  // A block size is passed on only where old and new agree; otherwise 0, since no single size fits
  // both files. The call also sets grows, so it must come before the line that reads it.
  std::string change = describe_size_change(
      check.memo_bytes, new_bytes, &grows,
      shape.block_size == shape.new_block_size ? shape.block_size : 0);
  item(out, "Space freed:",
       grows ? "none, the memo file grows by " + change : change);
  if (check.map.empty()) {
    item(out, "Map:", "no blocks behind the header");
    return;
  }
  item(out, "Map:", check.map);
  // Blocks are numbered from 0, so a file of 10 blocks ends with block 9. The count is unsigned
  // and would wrap at 0, so this relies on a map that is not empty meaning at least one block.
  std::uint64_t last = blocks_of(check.memo_bytes, shape.block_size) - 1;
  std::uint64_t first = first_old_block(shape);
  item(out, "",
       (last == first ? "block " + std::to_string(first)
                      : "blocks " + std::to_string(first) + " to " +
                            std::to_string(last)) +
           ": " + kMapLive + " live, " + kMapGarbage + " garbage, " +
           kMapMixed + " both");
}

void print_findings(const MemoFileCheck& check, std::FILE* out) {
  std::uint64_t notes = check.note_count;
  // Notes are counted among the findings, so note_count must not exceed finding_count or the
  // unsigned difference wraps. Five findings with two notes print as "3 (2 notes)".
  std::uint64_t problems = check.finding_count - notes;
  if (check.finding_count == 0) {
    item(out, "Problems:", "none");
    return;
  }
  std::string count = problems == 0 ? "none" : std::to_string(problems);
  if (notes > 0) {
    count += " (" + std::to_string(notes) + (notes == 1 ? " note)" : " notes)");
  }
  item(out, "Problems:", count);
  for (const CheckFinding& finding : check.findings) {
    std::fprintf(out, "  %s%s\n", finding.is_note ? "note: " : "",
                 finding.text.c_str());
  }
  // finding_count may be larger than the list that holds the texts. With 120 counted and 100 held,
  // the last line says 20 more.
  if (check.finding_count > check.findings.size()) {
    std::fprintf(out, "  ... and %llu more\n",
                 static_cast<unsigned long long>(check.finding_count -
                                                 check.findings.size()));
  }
}

}  // namespace

void print_check_sum(const std::vector<CheckSumRow>& rows, int run_status,
                     std::FILE* out) {
  // A first pass finds the longest path, so that the sizes of all rows begin in one column.
  std::size_t width = 0;
  for (const CheckSumRow& row : rows) {
    width = std::max(width, row.table_path.size());
  }
  std::uint64_t old_sum = 0;
  std::uint64_t new_sum = 0;
  std::size_t summed = 0;
  std::fprintf(out, "%-16s%zu\n", "Tables:", rows.size());
  for (const CheckSumRow& row : rows) {
    std::string sizes;
    // A row without known sizes adds nothing to either sum; counting it on one side only would
    // distort the change.
    if (!row.sizes_known) {
      sizes = "not known";
    } else {
      old_sum += row.old_bytes;
      new_sum += row.new_bytes;
      ++summed;
      sizes = std::to_string(row.old_bytes) + " -> " +
              std::to_string(row.new_bytes) + " bytes";
      if (row.nothing_to_reclaim) sizes += ", nothing to reclaim";
    }
    // Added whether or not the sizes are known, so a row can read "not known, a pack would end
    // with status 15".
    if (row.exit_status != 0) {
      sizes +=
          ", a pack would end with status " + std::to_string(row.exit_status);
    }
    std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width),
                 row.table_path.c_str(), sizes.c_str());
  }
  bool grows = false;
  const std::string change = describe_size_change(old_sum, new_sum, &grows, 0);
  std::string sum = std::to_string(old_sum) + " -> " + std::to_string(new_sum) +
                    " bytes of memo files, " +
                    (grows ? "growing by " + change : change + " freed");
  // Says how many tables the sum covers when some were left out, as in "(3 of the 4 tables)".
  if (summed != rows.size()) {
    sum += " (" + std::to_string(summed) + " of the " +
           std::to_string(rows.size()) + " tables)";
  }
  item(out, "Sum:", sum);
  std::fprintf(out, "A run of these packs would now end with status %d.\n",
               run_status);
}

void print_check_report(const MemoFileCheck& check, std::FILE* out) {
  item(out, "Table:", table_line(check));
  // The line appears only when the check left a text about an interrupted pack.
  if (!check.interrupted_pack.empty()) {
    item(out, "Interrupted:", check.interrupted_pack);
  }
  if (check.layout_read) {
    item(out, "Memo fields:", memo_fields_line(check.layout));
  }
  item(out, "Memo file:", memo_file_line(check));
  print_pointers(check, out);
  print_findings(check, out);
  std::fprintf(out, "A pack would now end with status %d.\n",
               exit_status_of(check.status));
}

}  // namespace zelvorn
