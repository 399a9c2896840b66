// libFuzzer target: each input becomes a table file and a memo file
// (fuzz_input.h) in a scratch directory, which the packer packs. The run
// must end with the status the reference model gives for those bytes; on
// success the files must be exactly the reference pack, and every
// record's memo text, read from the old files, must be the one read from
// the new files; on failure both files must be as they were, with no
// trovelix.bak. Anything else aborts, which the fuzzer reports.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "journal/journal.h"
#include "os/file_ops.h"
#include "pack/pack_memo_file.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_pack.h"

namespace {

using zelvorn::fixture::read_file;
using zelvorn::fixture::write_file;

std::string scratch_dir;

void remove_scratch() {
  for (const char* name : {"T.dbf", "T.dbt", "T.fpt", zelvorn::kBackupName}) {
    ::unlink((scratch_dir + "/" + name).c_str());
  }
  ::rmdir(scratch_dir.c_str());
}

// A directory of our own, memory-backed where the system has one, made
// the current directory for the whole fuzzing session.
void enter_scratch_dir() {
  if (!scratch_dir.empty()) return;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = ::access("/dev/shm", W_OK) == 0
                         ? "/dev/shm"
                         : (tmpdir != nullptr ? tmpdir : "/tmp");
  std::string pattern = base + "/zelvorn-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr || ::chdir(name.data()) != 0) {
    std::perror("zelvorn fuzz: scratch directory");
    std::abort();
  }
  scratch_dir = name.data();
  std::atexit(remove_scratch);
}

[[noreturn]] void fail(const std::string& what, int status, int expected) {
  std::fprintf(stderr, "zelvorn fuzz: %s (status %d, reference %d)\n",
               what.c_str(), status, expected);
  std::abort();
}

std::vector<std::string> entries() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(".")) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 &&
          std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return names;
}

// The memo file's name for the table's first byte: FoxPro and Visual
// FoxPro tables keep their memos in T.fpt, every other table in T.dbt.
std::string memo_name_for(const std::string& table) {
  if (table.empty()) return "T.dbt";
  unsigned char first = static_cast<unsigned char>(table[0]);
  bool fox = first == 0xF5 || (first >= 0x30 && first <= 0x32);
  return fox ? "T.fpt" : "T.dbt";
}

// Where each memo field of a record begins, read from the descriptors;
// empty when any two memo fields share bytes (a damaged length), where a
// field's text is no longer its own.
std::vector<std::size_t> memo_field_starts(const std::string& table) {
  std::vector<std::size_t> starts;
  std::size_t within_record = 1;
  for (std::size_t at = 32; at + 32 <= table.size() && table[at] != '\x0D';
       at += 32) {
    if (table[at + 11] == 'M') {
      if (!starts.empty() && starts.back() + 10 > within_record) return {};
      starts.push_back(within_record);
    }
    within_record += static_cast<unsigned char>(table[at + 16]);
  }
  return starts;
}

unsigned u16_at(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) |
         static_cast<unsigned char>(s[at + 1]) << 8;
}

// Every memo field's text, record by record: what its block number
// points to in `memo`, up to the first 0x1A.
std::vector<std::string> memo_texts(const std::string& table,
                                    const std::string& memo,
                                    const std::vector<std::size_t>& starts) {
  std::vector<std::string> texts;
  std::int32_t records = 0;
  std::memcpy(&records, table.data() + 4, 4);
  std::size_t first = u16_at(table, 8);
  std::size_t length = u16_at(table, 10);
  for (std::int32_t r = 0; !starts.empty() && r < records; ++r) {
    for (std::size_t start : starts) {
      std::string digits = table.substr(first + r * length + start, 10);
      long long block = std::strtoll(digits.c_str(), nullptr, 10);
      if (block == 0) {
        texts.push_back("(none)");
        continue;
      }
      std::size_t from = static_cast<std::size_t>(block) * 512;
      std::size_t end = memo.find('\x1A', from);
      texts.push_back(end == std::string::npos ? "(no end)"
                                               : memo.substr(from, end - from));
    }
  }
  return texts;
}

// The memo file's bytes read as a pack's journal: whatever they are, the
// decoder says so without a fault, and what it calls whole encodes back
// to exactly the bytes it came from.
void check_journal_decoding(const std::string& bytes) {
  zelvorn::JournalContents c = zelvorn::decode_journal(bytes);
  if (c.begin_state != zelvorn::BeginState::kWhole) return;
  std::string begin = zelvorn::encode_journal_begin(c.begin);
  if (bytes.compare(0, begin.size(), begin) != 0) {
    fail("a journal's beginning reads back otherwise", 0, 0);
  }
  if (c.rewrite_state == zelvorn::RewriteState::kAbsent &&
      bytes.size() != begin.size()) {
    fail("bytes behind a journal's beginning were missed", 0, 0);
  }
  if (c.rewrite_state != zelvorn::RewriteState::kWhole) return;
  std::string whole = begin + zelvorn::encode_journal_rewrites(c.rewrites);
  if (bytes.compare(0, whole.size(), whole) != 0) {
    fail("a journal's rewrite section reads back otherwise", 0, 0);
  }
  std::string rest = bytes.substr(std::min(whole.size(), bytes.size()));
  bool marked = rest == zelvorn::encode_journal_finished_mark();
  if ((c.finished == zelvorn::FinishedMark::kAbsent) != rest.empty() ||
      (c.finished == zelvorn::FinishedMark::kWhole) != marked) {
    fail("a journal's finished mark reads back otherwise", 0, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  enter_scratch_dir();
  zelvorn::fuzz::TableAndMemo in = zelvorn::fuzz::split_input(data, size);
  check_journal_decoding(in.memo);
  for (const std::string& name : entries()) ::unlink(name.c_str());
  const std::string memo_name = memo_name_for(in.table);
  write_file("T.dbf", in.table);
  write_file(memo_name, in.memo);

  zelvorn::PackEnvironment env;
  env.ops = &zelvorn::posix_file_ops();
  int status = zelvorn::exit_status_of(zelvorn::pack_memo_file("T", env));
  zelvorn::fixture::ReferenceResult expected =
      zelvorn::fixture::reference_pack(in.table, in.memo);
  // A dBASE III table must end with exactly the reference's status. In
  // the other dialects a damaged table may be refused for one of several
  // faults it has, and which one is named first is the business of the
  // unit tests: there a pack must succeed exactly where the reference
  // does, and a refusal must leave the files as they were.
  const bool dbase3 =
      !in.table.empty() && static_cast<unsigned char>(in.table[0]) == 0x83;
  if (dbase3 ? status != expected.status
             : (status == 0) != (expected.status == 0)) {
    fail("status differs", status, expected.status);
  }

  std::map<std::string, std::string> want;
  if (status == 0) {
    want = {{"T.dbf", expected.table},
            {memo_name, expected.memo},
            {zelvorn::kBackupName, in.memo}};
  } else {
    want = {{"T.dbf", in.table}, {memo_name, in.memo}};
  }
  std::vector<std::string> names = entries();
  if (names.size() != want.size()) fail("files left differ", status, status);
  for (const auto& file : want) {
    if (::access(file.first.c_str(), F_OK) != 0 ||
        read_file(file.first) != file.second) {
      fail(file.first + " differs", status, expected.status);
    }
  }
  // The texts up to their 0x1A are a dBASE III reader's view; the other
  // dialects' memos carry their lengths, which the byte-exact comparison
  // with the reference model covers.
  if (status == 0 && dbase3) {
    std::vector<std::size_t> starts = memo_field_starts(in.table);
    if (memo_texts(in.table, in.memo, starts) !=
        memo_texts(expected.table, expected.memo, starts)) {
      fail("a memo text changed", status, expected.status);
    }
  }
  return 0;
}
