#include "plan/memo_pointers.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "base/pack_status.h"
#include "dbase/dialect.h"
#include "dbase/memo_field_text.h"
#include "os/file_text.h"
#include "os/helper_threads.h"
#include "plan/memo_field_walk.h"

namespace zelvorn {

namespace {

// Whether two memo fields share a byte within a record. Then a field's
// text depends on the rewrite of the one before it (a damaged descriptor
// length), which in turn depends on the lengths of the memos before it.
bool memo_fields_overlap(const FieldLayout& layout) {
  std::vector<std::uint32_t> offsets = layout.memo_field_offsets;
  std::sort(offsets.begin(), offsets.end());
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] - offsets[i - 1] < layout.pointer_width) return true;
  }
  return false;
}

// A field whose memo a salvage cuts to what the file holds of it.
void note_cut_memo(std::uint64_t record_number, std::size_t memo_index,
                   const std::string& why, PackPlan* plan) {
  SalvagedField field;
  field.record_number = record_number;
  field.memo_index = memo_index;
  field.reason = why;
  plan->salvaged.push_back(field);
  plan->memos_cut = true;
}

// A field whose value names no block of the memo file: a fault of its
// record (15), or with a salvage, a field made blank.
void note_block_outside(std::uint64_t record_number, std::size_t memo_index,
                        std::int64_t value, const char* text, bool formatted,
                        const RecordPass& pass, PackPlan* plan) {
  ++plan->damaged_pointers;
  const std::string why =
      describe_block_outside(value, plan->memo_bytes, plan->shape);
  if (plan->salvage) {
    add_blank_pointer(plan, static_cast<std::uint32_t>(record_number),
                      static_cast<std::uint16_t>(memo_index), value, text,
                      formatted, why + ": made blank");
    return;
  }
  add_record_fault(plan, pass, PackStatus::kMemoReadFailed, plan->table_path,
                   record_number, memo_index, why);
}

// A text shown in a message: printable ASCII as it stands, any other
// byte as \xNN.
std::string shown_text(const char* text, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}

// Information: a pointer text that holds more than its number ("8ab").
// It is read, and packed, as the number, as dBASE reads it; readers that
// take the whole text as a number (python3-dbf, dbfread) fail on it,
// and the pack's rewrite gives it the plain form. Only a text of neither
// usual form is kept, so only those are looked at.
void note_texts_with_more(const RecordPass& pass, PackPlan* plan) {
  for (const KeptText& kept : plan->kept_texts) {
    if (!memo_field_text_has_more(kept.text)) continue;
    const MemoPointer& pointer = plan->pointers[kept.pointer];
    add_record_fault(
        plan, pass, PackStatus::kOk, plan->table_path, pointer.record_number,
        pointer.memo_index,
        "its pointer \"" + shown_text(kept.text, kMemoFieldWidth) +
            "\" holds more than the number " +
            std::to_string(pointer.old_block) +
            ", which is read as its block (some readers fail on such a "
            "text; a pack writes the number alone)");
  }
}

// Threads that parse chunks of records beside the walk, at most: the
// thread that reads the table keeps a few busy.
constexpr int kMostWalkHelpers = 4;

// A chunk of records the walk read, and the memo fields a helper thread
// found in it: the share of the plan's pointers and kept texts it adds
// (a kept text's pointer counted from the chunk's first), and the fields
// that name no block of the memo file.
struct ParsedChunk {
  RecordChunk chunk;
  std::vector<unsigned char> buffer;
  std::size_t done = 0;
  PointerList pointers;
  std::vector<KeptText> kept_texts;
  struct Outside {
    std::uint64_t record_number;
    std::size_t memo_index;
    std::int64_t value;
    char text[kMemoFieldWidth];  // for a salvage, which makes it blank
    bool formatted;
  };
  std::vector<Outside> outside;
};

// What parsing a chunk reads of the plan; nothing of it changes while
// the chunks are parsed.
struct ParseView {
  const FieldLayout* layout;
  std::uint64_t memo_bytes;
  MemoFileShape shape;
};

void parse_chunk(const ParseView& view, ParsedChunk* c) {
  c->pointers.clear();
  c->kept_texts.clear();
  c->outside.clear();
  const FieldLayout& layout = *view.layout;
  for (std::uint64_t r = 0; r < c->chunk.count; ++r) {
    const unsigned char* record = c->buffer.data() + r * layout.record_length;
    for (std::size_t m = 0; m < layout.memo_field_offsets.size(); ++m) {
      const char* text =
          reinterpret_cast<const char*>(record + layout.memo_field_offsets[m]);
      bool formatted = false;
      const std::int64_t value = memo_field_value(layout, text, &formatted);
      if (value == 0) continue;
      const std::uint64_t record_number = c->chunk.first + r;
      if (!names_memo_block(value, view.memo_bytes, view.shape)) {
        c->outside.push_back({record_number, m, value, {}, formatted});
        std::memcpy(c->outside.back().text, text, layout.pointer_width);
        continue;
      }
      add_pointer_to(&c->pointers, &c->kept_texts, layout.pointer_width,
                     static_cast<std::uint32_t>(record_number),
                     static_cast<std::uint16_t>(m),
                     static_cast<std::uint32_t>(value), text, formatted);
    }
  }
}

// Adds a parsed chunk's share to the plan, as the walk of its records
// in order would have.
void add_parsed_chunk(const ParsedChunk& c, const RecordPass& pass,
                      PackPlan* plan) {
  const std::size_t base = plan->pointers.size();
  plan->pointers.append(c.pointers.begin(), c.pointers.end());
  for (KeptText kept : c.kept_texts) {
    kept.pointer += static_cast<std::uint32_t>(base);
    plan->kept_texts.push_back(kept);
  }
  for (const ParsedChunk::Outside& field : c.outside) {
    note_block_outside(field.record_number, field.memo_index, field.value,
                       field.text, field.formatted, pass, plan);
  }
}

// The walk of a table whose memo fields do not overlap, where the
// fields of a chunk of records do not depend on those before it: this
// thread reads the chunks in order and makes every file call, while
// `helpers` threads parse the chunks read, and their shares are added to
// the plan in order. Returns false where a chunk could not be read, the
// cause in *why (the chunks before it added).
bool walk_in_parallel(FileOps& ops, int table_fd, int helpers,
                      std::uint64_t chunks, const RecordPass& pass,
                      PackPlan* plan, std::string* why) {
  const std::size_t slots = 2 * static_cast<std::size_t>(helpers);
  std::vector<ParsedChunk> parsed(slots);
  const ParseView view{&plan->layout, plan->memo_bytes, plan->shape};
  HelperThreads threads(slots, helpers, [&](std::size_t slot) {
    parse_chunk(view, &parsed[slot]);
  });
  const std::uint64_t per_chunk = records_per_chunk(plan->layout);
  std::uint64_t added = 0;  // chunks added to the plan
  auto add_up_to = [&](std::uint64_t end) {
    for (; added < end; ++added) {
      threads.wait_for(added);
      add_parsed_chunk(parsed[added % slots], pass, plan);
    }
  };
  for (std::uint64_t n = 0; n < chunks; ++n) {
    if (n >= slots) add_up_to(n - slots + 1);
    ParsedChunk& c = parsed[n % slots];
    c.chunk = chunk_at(plan->layout, 1 + n * per_chunk);
    // Room for every field of the chunk, taken here: a helper thread then
    // never allocates, and memory that runs out does so on this thread,
    // where the run puts everything back and says so.
    const std::size_t fields = static_cast<std::size_t>(c.chunk.count) *
                               plan->layout.memo_field_offsets.size();
    c.pointers.reserve(fields);
    c.kept_texts.reserve(fields);
    c.outside.reserve(fields);
    const int error = read_chunk(ops, table_fd, c.chunk, &c.buffer, &c.done);
    if (error != 0) {
      add_up_to(n);
      *why = describe_chunk_read_error(c.chunk, error);
      return false;
    }
    threads.hand_over(n);
  }
  add_up_to(chunks);
  return true;
}

}  // namespace

void walk_memo_pointers(FileOps& ops, const PlanFiles& files, PackPlan* plan) {
  // Only where memo fields overlap are the memos read now, so that each
  // field reads the text the rewrite of the fields before it leaves: a
  // pack then reads those memos twice (here and as it copies them). In
  // every other table the pointers are all the walk needs.
  const bool overlap = memo_fields_overlap(plan->layout);
  plan->lengths_learned_in_walk = overlap;
  SharedCopies shared(*plan, false);
  const PointedBlocks pointed(*plan);
  OldMemoReader reader(ops, files.memo_fd);
  std::uint64_t next = first_new_block(plan->shape);
  const RecordPass pass = begin_record_pass(*plan);
  const NoteMemoFault note = [&](PackStatus status, std::uint64_t record,
                                 std::size_t memo_index,
                                 const std::string& reason) {
    add_record_fault(plan, pass, status, plan->memo_path, record, memo_index,
                     reason);
  };
  // Room for a pointer in every memo field at once, so that the list
  // does not grow by copies; the record count fits the table file by
  // now. A long list lies in the pages of an unnamed file beside the
  // memo file, where the pack's journal and new memo file go, rather
  // than in the process's own memory (plan/spilled_list.h): where that
  // file system keeps room beside it for a new memo file and a journal
  // as large as the old memo file and a quarter more, so that a table
  // that packed before the pointers took room still does.
  plan->pointers.spill_into(directory_of(plan->memo_path),
                            plan->memo_bytes + plan->memo_bytes / 4);
  if (plan->layout.record_count > 0) {
    plan->pointers.reserve(static_cast<std::size_t>(plan->layout.record_count) *
                           plan->layout.memo_field_offsets.size());
  }
  std::unordered_map<std::uint32_t, std::string> cut_why;
  // Where a salvage makes a field blank, later fields of the record that
  // overlap it read it blank, as they read a rewritten one.
  auto make_blank = [&](const MemoFieldVisit& field, const std::string& why) {
    add_blank_pointer(plan, static_cast<std::uint32_t>(field.record_number),
                      static_cast<std::uint16_t>(field.memo_index), field.value,
                      field.text, field.formatted, why);
    if (overlap) write_pointer(plan->layout.pointer_width, 0, field.text);
  };
  auto look_at_field = [&](const MemoFieldVisit& field) {
    if (!names_memo_block(field.value, plan->memo_bytes, plan->shape)) {
      note_block_outside(field.record_number, field.memo_index, field.value,
                         field.text, field.formatted, pass, plan);
      if (plan->salvage && overlap) {
        write_pointer(plan->layout.pointer_width, 0, field.text);
      }
      return PackStatus::kOk;
    }
    std::uint32_t old_block = static_cast<std::uint32_t>(field.value);
    std::uint32_t new_block = 0;
    std::uint32_t old_length = 0;
    if (overlap) {
      std::uint64_t blocks = 0;
      MemoRepair repair;
      bool placed = shared.find(old_block, &new_block, &old_length);
      if (!placed &&
          !learn_memo_length(reader, pointed, old_block, field.record_number,
                             field.memo_index, *plan, note, &blocks, nullptr,
                             &repair)) {
        ++plan->damaged_pointers;
        if (plan->salvage && repair.kind == MemoRepairKind::kNotAMemo) {
          make_blank(field, repair.why);
        }
        return PackStatus::kOk;
      }
      // A cut memo is cut for every field that names it.
      if (!placed && repair.kind == MemoRepairKind::kCut) {
        cut_why[old_block] = repair.why;
      }
      auto cut = cut_why.find(old_block);
      if (cut != cut_why.end()) {
        note_cut_memo(field.record_number, field.memo_index, cut->second, plan);
      }
      if (!placed) {
        placed = place_memo(blocks, field.record_number, field.memo_index, note,
                            &next, &new_block);
        if (placed) shared.add(old_block, new_block, 0);
      }
      if (placed) {
        // Later fields of the record read the new text, as a single
        // pass that rewrote each field in place would.
        add_pointer(plan, static_cast<std::uint32_t>(field.record_number),
                    static_cast<std::uint16_t>(field.memo_index), old_block,
                    field.text, field.formatted);
        plan->placed_in_walk.new_blocks.push_back(new_block);
        write_pointer(plan->layout.pointer_width, new_block, field.text);
        return PackStatus::kOk;
      }
    }
    add_pointer(plan, static_cast<std::uint32_t>(field.record_number),
                static_cast<std::uint16_t>(field.memo_index), old_block,
                field.text, field.formatted);
    if (overlap) plan->placed_in_walk.new_blocks.push_back(new_block);
    return PackStatus::kOk;
  };
  std::string why;
  const std::uint64_t records =
      plan->layout.record_count > 0
          ? static_cast<std::uint64_t>(plan->layout.record_count)
          : 0;
  const std::uint64_t per_chunk = records_per_chunk(plan->layout);
  const std::uint64_t chunks = (records + per_chunk - 1) / per_chunk;
  const int helpers =
      overlap || plan->layout.memo_field_offsets.empty()
          ? 0
          : helpers_for(static_cast<std::size_t>(chunks),
                        ops.usable_processors(), kMostWalkHelpers);
  const bool walked =
      helpers > 0
          ? walk_in_parallel(ops, files.table_fd, helpers, chunks, pass, plan,
                             &why)
          : walk_memo_fields(ops, files.table_fd, plan->layout, look_at_field,
                             RecordsDone(), &why) == PackStatus::kOk;
  if (!walked) {
    add_fault(plan, PackStatus::kTableDoesNotFit, plan->table_path,
              "cannot read the "
              "records",
              why);
    return;
  }
  plan->pointers_walked = true;
  note_texts_with_more(pass, plan);
  if (overlap) {
    plan->placed_in_walk.known = next <= kLastBlockNumber;
    plan->placed_in_walk.next_block = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(next, kLastBlockNumber));
  }
}

void salvage_memos(FileOps& ops, const PlanFiles& files, PackPlan* plan) {
  if (!plan->salvage || !plan->pointers_walked ||
      plan->lengths_learned_in_walk) {
    sort_salvaged_fields(plan);
    return;
  }
  OldMemoReader reader(ops, files.memo_fd);
  const PointedBlocks pointed(*plan);
  const RecordPass pass = begin_record_pass(*plan);
  PointerList& pointers = plan->pointers;
  // Each memo is read once, in the order of the old blocks; the fields
  // that name one memo are treated alike.
  std::vector<std::uint32_t> order(pointers.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return pointers[a].old_block < pointers[b].old_block;
                   });
  std::vector<bool> blank(pointers.size(), false);
  std::unordered_map<std::uint32_t, std::string> blank_why;
  for (std::size_t k = 0; k < order.size();) {
    const std::uint32_t block = pointers[order[k]].old_block;
    std::size_t end = k;
    while (end < order.size() && pointers[order[end]].old_block == block) {
      ++end;
    }
    std::string cause;
    MemoSpan span;
    MemoRepair repair;
    const MemoPointer& first = pointers[order[k]];
    if (walk_memo(reader, plan->shape, plan->memo_bytes, block, pointed,
                  MemoBlockVisitor(), &cause, &span, nullptr,
                  &repair) != PackStatus::kOk) {
      // A read error: salvage works on files that can be read.
      add_record_fault(plan, pass, PackStatus::kMemoReadFailed, plan->memo_path,
                       first.record_number, first.memo_index, cause);
    }
    for (std::size_t i = k; i < end && repair.kind != MemoRepairKind::kWhole;
         ++i) {
      const MemoPointer& pointer = pointers[order[i]];
      if (repair.kind == MemoRepairKind::kCut) {
        note_cut_memo(pointer.record_number, pointer.memo_index, repair.why,
                      plan);
        continue;
      }
      blank[order[i]] = true;
      blank_why[block] = repair.why;
    }
    k = end;
  }
  if (!blank_why.empty()) {
    // The fields made blank leave the pointers, in record order.
    PointerList kept;
    kept.spill_as(pointers);
    std::vector<KeptText> kept_texts;
    kept.reserve(pointers.size());
    for (std::size_t i = 0; i < pointers.size(); ++i) {
      char old_text[kMemoFieldWidth];
      old_memo_field_text(*plan, i, old_text);
      const MemoPointer& pointer = pointers[i];
      if (blank[i]) {
        ++plan->damaged_pointers;
        add_blank_pointer(plan, pointer.record_number, pointer.memo_index,
                          pointer.old_block, old_text, false,
                          blank_why[pointer.old_block]);
        continue;
      }
      add_pointer_to(&kept, &kept_texts, plan->layout.pointer_width,
                     pointer.record_number, pointer.memo_index,
                     pointer.old_block, old_text,
                     pointer.old_text_form == kSpacedText);
    }
    pointers.swap(kept);
    plan->kept_texts.swap(kept_texts);
  }
  sort_salvaged_fields(plan);
}

}  // namespace zelvorn
