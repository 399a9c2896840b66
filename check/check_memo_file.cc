#include "check/check_memo_file.h"

#include <algorithm>

#include "base/pack_status.h"
#include "check/check_start.h"
#include "check/memo_map.h"
#include "journal/journal.h"
#include "journal/journal_steps.h"
#include "os/file_text.h"
#include "plan/memo_field_walk.h"
#include "plan/memo_pointers.h"
#include "plan/nothing_to_reclaim.h"
#include "plan/preflight.h"
#include "plan/read_plan.h"
#include "surroundings/new_memo_room.h"
#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// The bytes of the whole journal a pack writes: its beginning with these
// absolute paths, its rewrite section of `rewrite_bytes` and its finished
// mark; *begin_bytes, the bytes of its beginning alone, which is written
// first.
std::uint64_t journal_bytes_of(const std::string& table_path,
                               const std::string& memo_path,
                               const std::string& backup_path,
                               const std::string& table_backup_path,
                               std::uint64_t rewrite_bytes,
                               std::uint64_t* begin_bytes) {
  JournalBegin begin;
  begin.table_path = table_path;
  begin.memo_path = memo_path;
  begin.backup_path = backup_path;
  begin.table_backup_path = table_backup_path;
  begin.memo_leaf = split_path(memo_path).leaf;
  *begin_bytes = encode_journal_begin(begin).size();
  return *begin_bytes + rewrite_bytes + kJournalFinishedMarkBytes;
}

// Makes one finding from a plan fault. A fault whose status is kOk is information and becomes a
// note. The text is made from a copy, so clearing the file name leaves the plan's own fault as it
// was.
CheckFinding finding_of(const PlanFault& fault) {
  CheckFinding finding;
  finding.record_number = fault.record_number;
  finding.memo_index = fault.memo_index;
  finding.is_note = fault.status == PackStatus::kOk;
  // A memo field's finding names its record and field, not the file.
  PlanFault shown = fault;
  if (fault.record_number != 0) shown.file.clear();
  finding.text = describe_fault(shown);
  return finding;
}

// The pointers that share a memo with an earlier one, as notes.
std::vector<CheckFinding> shared_memo_notes(
    const PackPlan& plan, const std::vector<SharedMemo>& shared_memos) {
  std::vector<CheckFinding> notes;
  for (const SharedMemo& shared : shared_memos) {
    if (notes.size() >= kMostFindingsListed) break;
    const MemoPointer& pointer = plan.pointers[shared.pointer];
    const MemoPointer& first = plan.pointers[shared.first_pointer];
    CheckFinding note;
    note.record_number = pointer.record_number;
    note.memo_index = pointer.memo_index;
    note.is_note = true;
    note.text =
        describe_memo_field(plan.layout, pointer.record_number,
                            pointer.memo_index) +
        ": block " + std::to_string(pointer.old_block) +
        " is also the memo of " +
        describe_memo_field(plan.layout, first.record_number,
                            first.memo_index) +
        (plan.shape.dialect->memos_shared ? " (they keep one copy)"
                                          : " (each gets its own copy)");
    notes.push_back(note);
  }
  return notes;
}

// The findings: those of the files first, in the order met, then those
// of memo fields by record and field, the first kMostFindingsListed.
void list_findings(const PackPlan& plan, const LaterFaults& found,
                   const std::vector<SharedMemo>& shared_memos,
                   MemoFileCheck* check) {
  std::vector<CheckFinding> of_records;
  for (const PlanFault& fault : found.record_faults) {
    of_records.push_back(finding_of(fault));
  }
  std::vector<CheckFinding> notes = shared_memo_notes(plan, shared_memos);
  of_records.insert(of_records.end(), notes.begin(), notes.end());
  // What a salvage does, said as the pack says it once done.
  for (const SalvagedField& field : plan.salvaged) {
    if (of_records.size() >= 2 * kMostFindingsListed) break;
    CheckFinding finding;
    finding.record_number = field.record_number;
    finding.memo_index = field.memo_index;
    finding.text = describe_memo_field(plan.layout, field.record_number,
                                       field.memo_index) +
                   ": " + field.reason;
    of_records.push_back(finding);
  }
  std::stable_sort(of_records.begin(), of_records.end(),
                   [](const CheckFinding& a, const CheckFinding& b) {
                     if (a.record_number != b.record_number) {
                       return a.record_number < b.record_number;
                     }
                     return a.memo_index < b.memo_index;
                   });
  for (const PlanFault& fault : found.faults) {
    check->findings.push_back(finding_of(fault));
  }
  check->findings.insert(check->findings.end(), of_records.begin(),
                         of_records.end());
  if (check->findings.size() > kMostFindingsListed) {
    check->findings.resize(kMostFindingsListed);
  }
  check->finding_count = found.faults.size() + found.record_fault_count +
                         shared_memos.size() + plan.salvaged.size();
  check->note_count = found.record_information_count + shared_memos.size();
  for (const PlanFault& fault : found.faults) {
    if (fault.status == PackStatus::kOk) ++check->note_count;
  }
}

void sum_up(const PackPlan& plan, const MemoPlacement& placement,
            const LaterFaults& found, MemoFileCheck* check) {
  check->status =
      found.status == PackStatus::kOk ? packed_status(plan) : found.status;
  check->layout_read = plan.layout_read;
  check->layout = plan.layout;
  check->memo_size_known = plan.memo_size_known;
  check->memo_bytes = plan.memo_bytes;
  check->dialect_known = plan.dialect_known;
  check->memo_readable = plan.memo_readable;
  check->shape = plan.shape;
  check->pointers_walked = plan.pointers_walked;
  std::vector<SharedMemo> shared_memos;
  if (plan.pointers_walked) {
    shared_memos = find_shared_memos(plan);
    // A pointer whose memo was not found stays among the plan's, and is
    // counted damaged.
    check->pointer_count = plan.pointers.size() + plan.damaged_pointers;
    check->damaged_pointers = found.damaged_pointers;
    check->pointer_blocks = placement.next_block - first_new_block(plan.shape);
    check->new_memo_blocks = placement.next_block;
    if (placement.known) {
      const std::vector<BlockRun> live_runs = find_live_runs(plan, placement);
      for (const BlockRun& run : live_runs) {
        check->distinct_blocks += run.end - run.first;
      }
      check->map =
          draw_map(live_runs, blocks_of(plan.memo_bytes, plan.shape.block_size),
                   first_old_block(plan.shape));
    }
  }
  list_findings(plan, found, shared_memos, check);
}

// The journal a pack of `plan` writes, placed as `placement` says: of
// every pointer but those whose memo was not found (the pack fails
// before it journals), and the fields a salvage makes blank among them.
JournalRoom journal_room(FileOps& ops, const PackPlan& plan,
                         const MemoPlacement& placement) {
  const PackPlan* fields = &plan;
  const MemoPlacement* placed = &placement;
  PackPlan found_only;
  MemoPlacement found_only_placement;
  const SpilledList<std::uint32_t>& blocks = placement.new_blocks;
  if (placement.known &&
      std::find(blocks.begin(), blocks.end(), 0u) != blocks.end()) {
    found_only.layout = plan.layout;
    found_only.blank_pointers = plan.blank_pointers;
    found_only.blank_kept_texts = plan.blank_kept_texts;
    found_only_placement = placement;
    found_only_placement.new_blocks.clear();
    found_only.pointers.spill_as(plan.pointers);
    std::size_t k = 0;
    for (std::size_t i = 0; i < plan.pointers.size(); ++i) {
      while (k < plan.kept_texts.size() && plan.kept_texts[k].pointer < i) ++k;
      if (blocks[i] == 0) continue;
      if (k < plan.kept_texts.size() && plan.kept_texts[k].pointer == i) {
        KeptText text = plan.kept_texts[k];
        text.pointer = static_cast<std::uint32_t>(found_only.pointers.size());
        found_only.kept_texts.push_back(text);
      }
      found_only.pointers.push_back(plan.pointers[i]);
      found_only_placement.new_blocks.push_back(blocks[i]);
    }
    fields = &found_only;
    placed = &found_only_placement;
  }
  PackPlan with_blanks;
  MemoPlacement with_blanks_placement;
  if (!fields->blank_pointers.empty()) {
    merge_blank_pointers(*fields, *placed, &with_blanks,
                         &with_blanks_placement);
    fields = &with_blanks;
    placed = &with_blanks_placement;
  }
  JournalRoom journal;
  journal.bytes =
      journal_bytes_of(absolute_path_of(ops, plan.table_path),
                       absolute_path_of(ops, plan.memo_path),
                       absolute_path_of(ops, plan.backup_path),
                       plan.table_backup_path.empty()
                           ? std::string()
                           : absolute_path_of(ops, plan.table_backup_path),
                       journal_rewrites_bytes(
                           fields->pointers.size(),
                           [&](std::size_t i, JournalRewrite* f) {
                             journal_field_of(*fields, *placed, i, f);
                           },
                           ops.usable_processors()),
                       &journal.begin_bytes);
  return journal;
}

}  // namespace

PackStatus check_memo_file(const std::string& base_name, FileOps& ops,
                           MemoFileCheck* check, std::uint32_t block_size,
                           bool salvage) {
  TableName name;
  name.base = base_name;
  return check_memo_file(name, ops, check, block_size, salvage);
}

PackStatus check_memo_file(const TableName& name, FileOps& ops,
                           MemoFileCheck* check, std::uint32_t block_size,
                           bool salvage, const std::string& backup_dir) {
  *check = MemoFileCheck();
  check->table_path = resolve_file_name(ops, table_file_of(name));
  check->memo_path = memo_name_of(ops, name, check->table_path);
  PackPlan plan;
  plan.asked_block_size = block_size;
  plan.salvage = salvage;
  plan.backup_dir = backup_dir;
  PlanFiles files;
  std::string why;
  if (!preflight_descriptors(ops, &why)) {
    CheckFinding finding;
    finding.text = why;
    check->findings.push_back(finding);
    check->finding_count = 1;
    check->status = PackStatus::kNewMemoCreateFailed;
    return check->status;
  }
  CheckStart start = start_check(ops, &files, check, backup_dir);
  plan.backup_leaf = start.memo_leaf;
  if (start.ends_check) {
    check->status = start.status;
    close_plan_files(ops, &files);
    return check->status;
  }
  read_pack_plan(ops, check->table_path, start.memo_to_read,
                 PlanAccess::kForCheck, &files, &plan);
  // What the check finds beyond reading the plan goes with its faults.
  LaterFaults found = faults_of_plan(plan, start.backup_name_freed);
  check->memo_path = start.memo_to_read;
  // With a backup directory a pack that would change nothing leaves the
  // table as it is, before it takes a lease or a name: it ends with 0.
  const bool unchanged =
      !backup_dir.empty() && nothing_to_reclaim(ops, files, plan);
  if (unchanged) {
    drop_backup_name_faults(plan, &found);
    add_fault(
        &found, PackStatus::kOk, plan.table_path, "nothing to reclaim",
        plan.memo_path +
            " holds only the memos the records point to, "
            "each in its place: a pack leaves it as it is, no backup made");
  }
  // What a pack asks before it changes anything: its write leases (20),
  // the memory it needs (22), the names it makes (7); a -new file the
  // next run's recovery removes is none in its way.
  PreflightHeld unused;
  if (!unchanged) {
    preflight_after_read(ops, plan, &files, PreflightUse::kCheck,
                         !start.new_memo_name_freed, &unused, &found);
  }
  // What a pack learns as it copies, a check learns by reading.
  MemoPlacement placement;
  LaterFaults learned;
  learn_memo_lengths(ops, files, plan, &placement, &learned);
  add_later_faults(&found, learned);
  if (placement.known && !unchanged) {
    std::vector<FileFault> room;
    JournalRoom journal = journal_room(ops, plan, placement);
    FileInfo table_info;
    if (!plan.table_backup_path.empty() && files.table_fd >= 0 &&
        ops.fstat(files.table_fd, &table_info) == 0) {
      journal.table_copy_bytes = table_info.size;
      journal.table_copy_path = plan.table_backup_path;
    }
    check_room_for_new_memo(ops, journal, plan.memo_path,
                            new_memo_bytes(plan, placement), &room);
    for (const FileFault& f : room) {
      add_fault(&found, f.status, f.file, f.what, f.reason);
    }
  }
  // The names the links lead to, which a pack works on.
  check->table_path = plan.table_path;
  check->memo_path = plan.memo_path;
  sum_up(plan, placement, found, check);
  check->nothing_to_reclaim = unchanged;
  note_backup_fit(ops, plan, found, files, check);
  for (const std::string& line : files.locks.lines) {
    CheckFinding note;
    note.is_note = true;
    note.text = line;
    check->findings.insert(check->findings.begin(), note);
    ++check->finding_count;
    ++check->note_count;
  }
  close_plan_files(ops, &files);
  return check->status;
}

bool salvage_would_pack(const TableName& name, FileOps& ops,
                        std::uint32_t block_size, const std::string& backup_dir,
                        std::string* memo_path) {
  MemoFileCheck salvage;
  const PackStatus status =
      check_memo_file(name, ops, &salvage, block_size, true, backup_dir);
  *memo_path = salvage.memo_path;
  return status == PackStatus::kOk || status == PackStatus::kSalvaged;
}

}  // namespace zelvorn
