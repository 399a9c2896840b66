#include "pack/check_memo_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dbase/dbase_format.h"
#include "dbase/memo_field_text.h"
#include "pack/memo_blocks.h"
#include "pack/memo_field_walk.h"
#include "pack/pack_memo_file.h"
#include "pack/pack_status.h"
#include "pack/table_names.h"

namespace zelvorn {

namespace {

// A memo field that names a memo, as the walk found it.
struct CheckedPointer {
  std::uint32_t old_block;
  std::uint32_t blocks;  // the memo's length; at most kLastBlockNumber
  std::uint32_t record_number;
  std::uint16_t memo_index;
};

// A half-open run of old blocks [first, end).
struct BlockRun {
  std::uint64_t first;
  std::uint64_t end;
};

// Everything one check holds. A descriptor of -1 is not open.
struct CheckRun {
  FileOps* ops = nullptr;
  MemoFileCheck* check = nullptr;
  int table_fd = -1;
  int memo_fd = -1;
  bool table_readable = false;  // open, with its signature byte read
  bool memo_table = false;      // and that byte is the one a pack needs
  bool layout_fits = false;
  bool memo_readable = false;   // open, at least its header long
  // Findings not of one record, in the order found: all of them.
  std::vector<CheckFinding> general;
  // Findings of the walk, in record order: the first kMostFindingsListed.
  std::vector<CheckFinding> of_records;
  std::uint64_t of_records_count = 0;
  std::vector<CheckedPointer> pointers;
};

std::string describe_error(int error) { return std::strerror(error); }

// A finding that makes a pack end with `status`; the first one met in
// the order a pack works decides the status.
void find(CheckRun& run, int status, const std::string& text) {
  if (run.check->status == kPackOk) run.check->status = status;
  CheckFinding finding;
  finding.text = text;
  run.general.push_back(finding);
}

// A finding that is only information: a pack goes on.
void note(CheckRun& run, const std::string& text) {
  CheckFinding finding;
  finding.information = true;
  finding.text = text;
  run.general.push_back(finding);
}

void find_in_record(CheckRun& run, int status, const MemoFieldVisit& field,
                    const std::string& text) {
  if (run.check->status == kPackOk) run.check->status = status;
  ++run.of_records_count;
  if (run.of_records.size() >= kMostFindingsListed) return;
  CheckFinding finding;
  finding.record_number = field.record_number;
  finding.memo_index = field.memo_index;
  finding.text =
      describe_memo_field(run.check->layout, field.record_number,
                          field.memo_index) +
      ": " + text;
  run.of_records.push_back(finding);
}

std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Statuses 2 to 4: the table file can be opened for reading and writing,
// and it begins with the signature of a table with a memo file.
void check_table_file(CheckRun& run) {
  FileOps& ops = *run.ops;
  const std::string& name = run.check->table_name;
  int error = ops.open_read_only(name, &run.table_fd);
  if (error != 0) {
    run.table_fd = -1;
    find(run, kTableOpenFailed,
         name + " cannot be opened: " + describe_error(error));
    return;
  }
  FileInfo info;
  error = ops.fstat(run.table_fd, &info);
  if (error == 0 && !info.is_regular) {
    find(run, kTableOpenFailed, name + " is not a regular file");
    return;
  }
  error = ops.access(name, R_OK | W_OK);
  if (error != 0) {
    find(run, kTableOpenFailed, name + " cannot be opened for writing: " +
                                    describe_error(error));
  }
  unsigned char signature = 0;
  std::size_t done = 0;
  error = ops.read(run.table_fd, &signature, 1, &done);
  if (error != 0) {
    find(run, kSignatureReadFailed,
         name + " cannot be read: " + describe_error(error));
    return;
  }
  if (done < 1) {
    find(run, kSignatureReadFailed, name + " is empty");
    return;
  }
  run.table_readable = true;
  run.memo_table = signature == kTableSignature;
  if (signature != kTableSignature) {
    char text[80];
    std::snprintf(text, sizeof text,
                  " begins with 0x%02X, not 0x83: it is not a table with a "
                  "memo file",
                  signature);
    find(run, kNotMemoTable, name + text);
  }
}

// Statuses 5, 6 and 8: the memo file can be moved to the backup name and
// read from there.
void check_memo_file_itself(CheckRun& run) {
  FileOps& ops = *run.ops;
  const std::string& name = run.check->memo_name;
  FileInfo info;
  // Not followed: a link of that name, even a dangling one, blocks the
  // move as much as a file does.
  int error = ops.lstat(kBackupName, &info);
  if (error == 0) {
    find(run, kBackupRenameFailed,
         std::string(kBackupName) +
             " exists in the current directory: move it away or delete it");
  } else if (error != ENOENT) {
    find(run, kBackupRenameFailed, std::string("cannot look for ") +
                                       kBackupName + ": " +
                                       describe_error(error));
  }
  FileInfo memo_info;
  error = ops.stat(name, &memo_info);
  if (error != 0) {
    find(run, kBackupRenameFailed,
         error == ENOENT ? name + " does not exist"
                         : name + " cannot be found: " + describe_error(error));
    return;
  }
  FileInfo here;
  if (ops.stat(".", &here) == 0 && here.device != memo_info.device) {
    find(run, kBackupRenameFailed,
         name + " lies on another file system than the current directory");
  }
  std::string memo_dir = directory_of(name);
  for (const std::string& dir : {memo_dir, std::string(".")}) {
    error = ops.access(dir, W_OK | X_OK);
    if (error != 0) {
      find(run, kBackupRenameFailed,
           (dir == "." ? std::string("the current directory")
                       : "the directory " + dir) +
               " cannot be written: " + describe_error(error));
    }
    if (memo_dir == ".") break;
  }

  error = ops.open_read_only(name, &run.memo_fd);
  if (error != 0) {
    run.memo_fd = -1;
    find(run, kBackupOpenFailed,
         name + " cannot be opened for reading: " + describe_error(error));
    return;
  }
  error = ops.fstat(run.memo_fd, &memo_info);
  if (error != 0) {
    find(run, kMemoHeaderReadFailed,
         "cannot read the size of " + name + ": " + describe_error(error));
    return;
  }
  if (!memo_info.is_regular) {
    find(run, kMemoHeaderReadFailed, name + " is not a regular file");
    return;
  }
  run.check->memo_size_known = true;
  run.check->memo_bytes = memo_info.size;
  if (memo_info.size < kBlockSize) {
    find(run, kMemoHeaderReadFailed,
         name + " holds " + std::to_string(memo_info.size) +
             " bytes, fewer than its 512-byte header");
    return;
  }
  run.memo_readable = true;
}

std::string describe_scan_failure(int status, const std::string& name) {
  switch (status) {
    case kTableSeekFailed:
      return "cannot move to the start of " + name;
    case kTableHeaderReadFailed:
      return "the 32-byte header of " + name + " is cut short";
    case kDescriptorSeekFailed:
      return "cannot move to the field descriptors of " + name;
    case kFirstDescriptorReadFailed:
      return "the first field descriptor of " + name + " is cut short";
    default:
      return "a field descriptor of " + name +
             " is cut short, or the descriptors have no end mark";
  }
}

// Statuses 10 to 14 and 16: the header and the descriptors, and whether
// the records fit them.
void check_layout(CheckRun& run) {
  MemoFileCheck& check = *run.check;
  FieldLayout layout;
  int status = scan_field_layout(*run.ops, run.table_fd, &layout);
  if (status != kPackOk) {
    find(run, status, describe_scan_failure(status, check.table_name));
    return;
  }
  check.layout = layout;
  check.layout_read = true;
  FileInfo info;
  int error = run.ops->fstat(run.table_fd, &info);
  if (error != 0) {
    find(run, kTableDoesNotFit, "cannot read the size of " +
                                    check.table_name + ": " +
                                    describe_error(error));
    return;
  }
  std::string why;
  if (check_layout_fits(layout, info.size, &why) != kPackOk) {
    find(run, kTableDoesNotFit, check.table_name + ": " + why);
    return;
  }
  run.layout_fits = true;
}

// Statuses 15 to 17: every memo field that names a memo, and every memo,
// as a pack would copy them.
void walk_pointers(CheckRun& run) {
  MemoFileCheck& check = *run.check;
  OldMemoReader reader(*run.ops, run.memo_fd);
  std::uint64_t next = 1;
  bool too_many_blocks = false;
  std::uint64_t damaged = 0;
  std::uint64_t blocks = 0;
  auto count_block = [&](const unsigned char*, std::size_t) {
    ++blocks;
    return int{kPackOk};
  };
  auto look_at_field = [&](const MemoFieldVisit& field) {
    if (!names_memo_block(field.value, check.memo_bytes)) {
      ++damaged;
      find_in_record(run, kMemoReadFailed, field,
                     describe_block_outside(field.value, check.memo_bytes));
      return int{kPackOk};
    }
    blocks = 0;
    std::string cause;
    if (walk_memo_blocks(reader, static_cast<std::uint64_t>(field.value),
                         count_block, &cause) != kPackOk) {
      ++damaged;
      find_in_record(run, kMemoReadFailed, field, cause);
      return int{kPackOk};
    }
    CheckedPointer pointer;
    pointer.old_block = static_cast<std::uint32_t>(field.value);
    pointer.blocks = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(blocks, kLastBlockNumber));
    pointer.record_number = static_cast<std::uint32_t>(field.record_number);
    pointer.memo_index = static_cast<std::uint16_t>(field.memo_index);
    run.pointers.push_back(pointer);
    std::uint64_t new_block = next;
    next += blocks;
    if (next > kLastBlockNumber && !too_many_blocks) {
      too_many_blocks = true;
      find_in_record(run, kNewMemoWriteFailed, field,
                     "the new memo file would need more than " +
                         std::to_string(kLastBlockNumber) + " blocks");
    }
    // As the pack does: later fields of the record read the new text.
    if (new_block <= kLastBlockNumber) {
      format_memo_block_number(static_cast<std::uint32_t>(new_block),
                               field.text);
    }
    return int{kPackOk};
  };
  std::string why;
  if (walk_memo_fields(*run.ops, run.table_fd, check.layout, look_at_field,
                       RecordsDone(), &why) != kPackOk) {
    find(run, kTableDoesNotFit, check.table_name + ": " + why);
    return;
  }
  check.pointers_walked = true;
  check.pointer_count = run.pointers.size() + damaged;
  check.damaged_pointers = damaged;
  check.pointer_blocks = next - 1;
  check.new_memo_blocks = next;
}

// Pointers that name the same old block as an earlier one, as
// information, in record order: the first kMostFindingsListed. Leaves
// run.pointers sorted by old block.
std::vector<CheckFinding> find_shared_memos(CheckRun& run,
                                            std::uint64_t* count) {
  std::vector<CheckedPointer>& pointers = run.pointers;
  std::sort(pointers.begin(), pointers.end(),
            [](const CheckedPointer& a, const CheckedPointer& b) {
              if (a.old_block != b.old_block) return a.old_block < b.old_block;
              if (a.record_number != b.record_number) {
                return a.record_number < b.record_number;
              }
              return a.memo_index < b.memo_index;
            });
  std::vector<CheckFinding> shared;
  *count = 0;
  const FieldLayout& layout = run.check->layout;
  std::size_t first = 0;
  for (std::size_t i = 1; i < pointers.size(); ++i) {
    if (pointers[i].old_block != pointers[first].old_block) {
      first = i;
      continue;
    }
    ++*count;
    CheckFinding finding;
    finding.record_number = pointers[i].record_number;
    finding.memo_index = pointers[i].memo_index;
    finding.information = true;
    finding.text =
        describe_memo_field(layout, pointers[i].record_number,
                            pointers[i].memo_index) +
        ": block " + std::to_string(pointers[i].old_block) +
        " is also the memo of " +
        describe_memo_field(layout, pointers[first].record_number,
                            pointers[first].memo_index) +
        " (each gets its own copy)";
    shared.push_back(finding);
  }
  auto by_record = [](const CheckFinding& a, const CheckFinding& b) {
    if (a.record_number != b.record_number) {
      return a.record_number < b.record_number;
    }
    return a.memo_index < b.memo_index;
  };
  std::stable_sort(shared.begin(), shared.end(), by_record);
  if (shared.size() > kMostFindingsListed) shared.resize(kMostFindingsListed);
  return shared;
}

// The old blocks the memos cover, merged into sorted, separate runs.
// Needs run.pointers sorted by old block.
std::vector<BlockRun> live_runs(const std::vector<CheckedPointer>& pointers) {
  std::vector<BlockRun> runs;
  for (const CheckedPointer& p : pointers) {
    std::uint64_t end = std::uint64_t{p.old_block} + p.blocks;
    if (!runs.empty() && p.old_block <= runs.back().end) {
      runs.back().end = std::max(runs.back().end, end);
    } else {
      runs.push_back({p.old_block, end});
    }
  }
  return runs;
}

// One character per share of blocks 1 to blocks - 1. With fewer blocks
// than characters, a block stands for several characters.
std::string draw_map(const std::vector<BlockRun>& runs,
                     std::uint64_t total_blocks) {
  if (total_blocks <= 1) return std::string();
  const std::uint64_t memo_blocks = total_blocks - 1;
  std::string map;
  std::size_t j = 0;  // the first run that may reach into a share
  for (std::uint64_t i = 0; i < kMapWidth; ++i) {
    std::uint64_t first = 1 + i * memo_blocks / kMapWidth;
    std::uint64_t end = 1 + (i + 1) * memo_blocks / kMapWidth;
    if (end <= first) end = first + 1;
    while (j < runs.size() && runs[j].end <= first) ++j;
    std::uint64_t live = 0;
    for (std::size_t k = j; k < runs.size() && runs[k].first < end; ++k) {
      live += std::min(end, runs[k].end) - std::max(first, runs[k].first);
    }
    map += live == 0 ? kMapGarbage : live == end - first ? kMapLive : kMapMixed;
  }
  return map;
}

void sum_up(CheckRun& run) {
  MemoFileCheck& check = *run.check;
  std::vector<CheckFinding> merged = run.of_records;
  std::uint64_t shared_count = 0;
  if (check.pointers_walked) {
    std::vector<CheckFinding> shared = find_shared_memos(run, &shared_count);
    merged.insert(merged.end(), shared.begin(), shared.end());
    std::stable_sort(merged.begin(), merged.end(),
                     [](const CheckFinding& a, const CheckFinding& b) {
                       if (a.record_number != b.record_number) {
                         return a.record_number < b.record_number;
                       }
                       return a.memo_index < b.memo_index;
                     });
    std::vector<BlockRun> runs = live_runs(run.pointers);
    for (const BlockRun& r : runs) check.distinct_blocks += r.end - r.first;
    check.map = draw_map(runs, blocks_of(check.memo_bytes));
  }
  std::uint64_t general_notes = 0;
  for (const CheckFinding& finding : run.general) {
    general_notes += finding.information;
  }
  check.findings = run.general;
  check.findings.insert(check.findings.end(), merged.begin(), merged.end());
  if (check.findings.size() > kMostFindingsListed) {
    check.findings.resize(kMostFindingsListed);
  }
  check.finding_count =
      run.general.size() + run.of_records_count + shared_count;
  check.information_count = general_notes + shared_count;
}

}  // namespace

std::uint64_t blocks_of(std::uint64_t bytes) {
  return (bytes + kBlockSize - 1) / kBlockSize;
}

int check_memo_file(const std::string& base_name, FileOps& ops,
                    MemoFileCheck* check) {
  *check = MemoFileCheck();
  CheckRun run;
  run.ops = &ops;
  run.check = check;
  check->table_name = resolve_file_name(ops, base_name + ".dbf");
  check->memo_name = resolve_file_name(ops, base_name + ".dbt");
  // In the order a pack meets them, so that the first finding gives the
  // status a pack would end with.
  check_table_file(run);
  check_memo_file_itself(run);
  if (run.table_readable) check_layout(run);
  if (run.layout_fits && run.memo_readable) walk_pointers(run);
  // A pack of a table without memo fields only empties its memo file.
  if (run.memo_table && run.layout_fits && run.memo_readable &&
      check->layout.memo_field_offsets.empty()) {
    note(run, describe_whole_memo_file_emptied(
                  check->table_name, check->memo_name, check->memo_bytes));
  }
  sum_up(run);
  if (run.table_fd >= 0) ops.close(run.table_fd);
  if (run.memo_fd >= 0) ops.close(run.memo_fd);
  return check->status;
}

}  // namespace zelvorn
