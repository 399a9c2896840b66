// The plan of a pack: everything read from a table and its memo file
// that decides what a pack does, before anything is changed. The pack
// executes it; --check reports it. Plain data: the open files it was
// read from are apart, in PlanFiles.
#ifndef ZELVORN_PLAN_PACK_PLAN_H_
#define ZELVORN_PLAN_PACK_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/pack_status.h"
#include "dbase/dbase_format.h"
#include "dbase/dialect.h"
#include "plan/field_layout.h"
#include "plan/spilled_list.h"
#include "surroundings/file_locks.h"

namespace zelvorn {

// How the old text of a memo field was written. Most tables write the
// block number right-aligned behind spaces or behind zeros; such a text
// is had back from the number alone, so it need not be kept.
enum OldTextForm : std::uint16_t {
  kSpacedText = 0,      // "         7"
  kZeroFilledText = 1,  // "0000000007"
  kKeptText = 2,        // anything else: kept whole in PackPlan
  kBinaryText = 3,      // a 4-byte integer, had back from the number
};

// A memo field that names a block of the memo file: where it is and
// what it held when it was read. Where its memo's copy goes is learned
// later, apart (MemoPlacement). 12 bytes, since a table may have
// millions.
struct MemoPointer {
  std::uint32_t record_number;  // from 1
  std::uint32_t old_block;      // the block number its old text gave
  std::uint16_t memo_index;     // from 0, into the layout's memo fields
  std::uint16_t old_text_form;  // an OldTextForm
};
static_assert(sizeof(MemoPointer) == 12, "a memo pointer takes 12 bytes");

// A table's memo pointers, or a share of them; held in spilled pages
// (plan/spilled_list.h) where the plan names a directory for them.
using PointerList = SpilledList<MemoPointer>;

// Where the copy of each pointer's memo goes in the new memo file: what
// a pack learns as it copies the memos (and a check as it reads them),
// kept apart from the plan, which reading fixed. The memo's length in
// blocks is the distance to the next pointer's new block
// (memo_length_in_blocks).
struct MemoPlacement {
  // One for each of the plan's pointers, in their order: its new block
  // once learned, 0 before (and where its memo was not found); while the
  // mapped copy learns the lengths first, the memo's length in blocks
  // until it is placed.
  SpilledList<std::uint32_t> new_blocks;
  bool known = false;            // every pointer's new block is known
  std::uint32_t next_block = 1;  // the block behind the last memo copied
  // Where the block size changes and the lengths are learned by reading
  // (a check): each pointer's memo length in old blocks, for the map.
  SpilledList<std::uint32_t> old_lengths;
};

// The old text of a pointer whose text has neither usual form.
struct KeptText {
  std::uint32_t pointer;  // index into PackPlan::pointers
  char text[kMemoFieldWidth];
};

// Something wrong (or worth a word) that reading found.
struct PlanFault {
  PackStatus status = PackStatus::kOk;  // given a pack; kOk for information
  std::string file;  // the file it is about; empty for a memo field
  std::uint64_t record_number = 0;  // 0: not of one record
  std::size_t memo_index = 0;       // with a record number
  std::string what;                 // "cannot open", "record 3, field NOTES"
  std::string reason;               // why; may be empty
};

// A half-open run of old blocks [first, end).
struct BlockRun {
  std::uint64_t first;
  std::uint64_t end;
};

// A pointer naming the same old block as an earlier one.
struct SharedMemo {
  std::size_t pointer;        // index into PackPlan::pointers
  std::size_t first_pointer;  // the earliest pointer to that block
};

// A memo field a salvage changes because its memo cannot be read whole:
// made blank, or its memo cut to what the file holds.
struct SalvagedField {
  std::uint64_t record_number = 0;
  std::size_t memo_index = 0;
  bool made_blank = false;  // else its memo is cut
  std::string reason;       // what was wrong, and what is done
};

// Faults of records kept at most for each walk over the records; the
// rest are only counted.
constexpr std::size_t kMostRecordFaultsKept = 20;

struct PackPlan {
  std::string table_path;
  std::string memo_path;

  // The status a pack of these files ends with as far as reading can
  // tell, and why: the first of `faults` that is not information.
  PackStatus status = PackStatus::kOk;
  std::vector<PlanFault> faults;         // of the files, all, in the order met
  std::vector<PlanFault> record_faults;  // the first kMostRecordFaultsKept
  std::uint64_t record_fault_count = 0;  // all of them
  std::uint64_t record_information_count = 0;  // of those, information

  bool table_readable = false;  // open, its signature byte read
  bool layout_read = false;     // header and descriptors read
  bool layout_fits = false;
  FieldLayout layout;

  bool memo_readable = false;  // open and at least its header long
  bool memo_size_known = false;
  std::uint64_t memo_bytes = 0;
  // The old memo file's permission bits, owner and group, which the new
  // one gets.
  mode_t memo_mode = 0600;
  uid_t memo_owner = static_cast<uid_t>(-1);
  gid_t memo_group = static_cast<gid_t>(-1);
  // The dialect, from the table's byte 0 (dBASE III until it is read),
  // and the memo file's block sizes, from its header.
  bool dialect_known = false;
  MemoFileShape shape;
  // The old memo file's header: all it holds before its first memo's
  // block (zero where the file ends before).
  std::vector<unsigned char> memo_header;
  // Why the header does not fit the dialect or the file, where it does
  // not: the memos cannot be read (15).
  std::string memo_header_why;
  // The block size the new memo file is asked to have (--block-size);
  // 0: the old one's. Kept by read_pack_plan. Only a dialect whose
  // readers honour the header's block size takes it.
  std::uint32_t asked_block_size = 0;
  // --salvage: memos that cannot be read whole are no failure; the
  // fields that name them are made blank or their memos cut, each told
  // in `salvaged`, in record and field order. Kept by read_pack_plan.
  bool salvage = false;
  std::vector<SalvagedField> salvaged;
  // The fields a salvage makes blank, apart from `pointers`, which the
  // copy places (with their old texts kept as kept_texts are for
  // pointers); merge_blank_pointers puts them among the pointers for the
  // journal and the table rewrite, with new block 0, which writes a field
  // that names no memo.
  PointerList blank_pointers;
  std::vector<KeptText> blank_kept_texts;
  // Some memo is cut: the copy reads it with its repair (walk_memo).
  bool memos_cut = false;
  // Where the backups go (--backup-dir): the old memo file moved there
  // under its own name, a copy of the table beside it; empty: the old
  // memo file alone, as kBackupName in the current directory. Kept by
  // read_pack_plan, as `backup_leaf`: the memo file's name there, where
  // the memo file is read from elsewhere (from the backup of an
  // interrupted pack); empty: its own leaf.
  std::string backup_dir;
  std::string backup_leaf;
  // Where the old memo file goes, and (with backup_dir) the table's copy,
  // once the links are followed.
  std::string backup_path;
  std::string table_backup_path;

  // The memo fields that name a block of the memo file, in record and
  // field order; those that name none are counted in damaged_pointers
  // and told in record_faults.
  bool pointers_walked = false;  // every record was read
  PointerList pointers;
  std::vector<KeptText> kept_texts;  // in the order of their pointers
  std::uint64_t damaged_pointers = 0;

  // The lengths were learned as the records were walked (memo fields
  // that overlap, where a field's text depends on the new blocks of the
  // fields before it): a memo then ends at the block of its first 0x1A
  // or the pair right behind it, as the other pointers are not known
  // yet. The walk's placement of the memos is kept.
  bool lengths_learned_in_walk = false;
  MemoPlacement placed_in_walk;
};

// Faults met once the plan is read, kept apart from its own, which they
// follow: those of the preflight list (plan/preflight.h), and a check's
// of reading every memo and of the room a pack would take. The first
// with a status decides where the plan's own have none.
struct LaterFaults {
  PackStatus status = PackStatus::kOk;
  std::vector<PlanFault> faults;         // of the files, in the order met
  std::vector<PlanFault> record_faults;  // the first kMostRecordFaultsKept
  std::uint64_t record_fault_count = 0;  // all of them
  std::uint64_t record_information_count = 0;  // of those, information
  std::uint64_t damaged_pointers = 0;  // pointers whose memo was not found
};

// The open files a plan was read from, locked; -1 is not open. A
// caller may open and lock the table itself before the plan is read.
struct PlanFiles {
  int table_fd = -1;
  int memo_fd = -1;  // the old memo file; open for writing only to lock it
  // The table's byte 0 where the caller that opened it has read it
  // already; -1: not read.
  int signature = -1;
  LockNotes locks;  // lock kinds found missing, said once each
};

// Notes a fault of the files. The first one with a status decides the
// plan's status, as the first fault met in the order a pack works would.
void add_fault(PackPlan* plan, PackStatus status, const std::string& file,
               const std::string& what, const std::string& reason);

// One walk over the records. Each keeps its own first
// kMostRecordFaultsKept faults, so that the first of all, in record
// order, are at hand whichever walk met them.
struct RecordPass {
  std::size_t first_fault = 0;  // the size of record_faults at its start
};

RecordPass begin_record_pass(const PackPlan& plan);

// Notes a fault of one memo field, met in `pass`; `file` is the file at
// fault, the table for a field that names no memo, the memo file for a
// memo that cannot be read.
void add_record_fault(PackPlan* plan, const RecordPass& pass, PackStatus status,
                      const std::string& file, std::uint64_t record_number,
                      std::size_t memo_index, const std::string& reason);

// The same into faults met once `plan` was read.
void add_fault(LaterFaults* faults, PackStatus status, const std::string& file,
               const std::string& what, const std::string& reason);
void add_record_fault(LaterFaults* faults, const PackPlan& plan,
                      PackStatus status, const std::string& file,
                      std::uint64_t record_number, std::size_t memo_index,
                      const std::string& reason);
// Adds `more`, met after the faults of *faults, to them.
void add_later_faults(LaterFaults* faults, const LaterFaults& more);

// "FILE: what: reason", as said on standard error and in a report.
std::string describe_fault(const PlanFault& fault);

// The first fault that gives the plan its status.
const PlanFault* deciding_fault(const PackPlan& plan);

// Adds a pointer with the old text of its field, kept in the least room
// that gives it back exactly. `formatted`: the text is known to be
// old_block right-aligned behind spaces (MemoFieldVisit::formatted).
void add_pointer(PackPlan* plan, std::uint32_t record_number,
                 std::uint16_t memo_index, std::uint32_t old_block,
                 const char* old_text, bool formatted);
// The same into lists of pointers and kept texts of their own, as a
// share of the plan's made apart and appended later.
void add_pointer_to(PointerList* pointers, std::vector<KeptText>* kept_texts,
                    std::size_t pointer_width, std::uint32_t record_number,
                    std::uint16_t memo_index, std::uint32_t old_block,
                    const char* old_text, bool formatted);

// Adds a field that a salvage makes blank, with the old value `value`
// of its text (one that names no block of the memo file may not fit 32
// bits: its text is then kept whole), and its line in plan->salvaged.
void add_blank_pointer(PackPlan* plan, std::uint32_t record_number,
                       std::uint16_t memo_index, std::int64_t value,
                       const char* old_text, bool formatted,
                       const std::string& reason);

// The memo fields a pack of `plan` writes where a salvage makes some
// blank: into *fields (a plan of its own that holds the layout, the
// fields and their old texts) plan.pointers with plan.blank_pointers
// among them, in record and field order; into *fields_placement the new
// blocks `placement` gives them, 0 for a blank field.
void merge_blank_pointers(const PackPlan& plan, const MemoPlacement& placement,
                          PackPlan* fields, MemoPlacement* fields_placement);

// Sorts plan->salvaged into record and field order.
void sort_salvaged_fields(PackPlan* plan);

// The status of a pack of `plan` that went through: 23 where a salvage
// made a field blank or cut a memo, else 0.
PackStatus packed_status(const PackPlan& plan);

// Stores in `text` the 10 characters that pointer `index` held before
// the pack.
void old_memo_field_text(const PackPlan& plan, std::size_t index, char* text);

// The length in blocks of the copy of pointer `index`'s memo; needs
// placement.known.
std::uint64_t memo_length_in_blocks(const MemoPlacement& placement,
                                    std::size_t index);

// The old blocks the memos cover, merged into sorted, separate runs.
// Needs placement.known (and where the block size changes,
// placement.old_lengths).
std::vector<BlockRun> find_live_runs(const PackPlan& plan,
                                     const MemoPlacement& placement);

// Whether two of plan's pointers name one old block: a bit for each block
// of the old file where that takes little room, else the old blocks
// sorted.
bool pointers_share_a_memo(const PackPlan& plan);

// The pointers that share a memo with an earlier one, in record order.
std::vector<SharedMemo> find_shared_memos(const PackPlan& plan);

// Says that packing table `table_path`, which has no memo field, empties
// its memo file `memo_path` of `memo_bytes` bytes.
std::string describe_whole_memo_file_emptied(
    const std::string& table_path, const std::string& memo_path,
    std::uint64_t memo_bytes, std::uint64_t header_bytes = kMemoHeaderBytes,
    std::uint32_t block_size = kBlockSize);

// The memory a pack of `plan` needs, read through plain reads: its
// pointers (room for one in every memo field), their new blocks,
// kMemoryBesideThePlan (surroundings/run_limits.h) and the stacks of
// the helper threads (kHelperThreadsMemory, os/helper_threads.h).
std::uint64_t memory_needed(const PackPlan& plan);

// The bytes of the new memo file of `plan`; needs placement.known.
std::uint64_t new_memo_bytes(const PackPlan& plan,
                             const MemoPlacement& placement);

// The size in blocks of `bytes`, a short last block counted.
std::uint64_t blocks_of(std::uint64_t bytes,
                        std::uint32_t block_size = kBlockSize);

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_PACK_PLAN_H_
