// Pack statuses: the outcome of one run. The number of each is the
// process's exit status, so that a batch file can tell every outcome
// apart; the numbers never change.
#ifndef ZELVORN_BASE_PACK_STATUS_H_
#define ZELVORN_BASE_PACK_STATUS_H_

#include <string>

namespace zelvorn {

// A scoped enumeration, so that an errno value (an int) can never be
// returned, compared or stored as a status by mistake.
enum class PackStatus : int {
  kOk = 0,
  // 1 is the command line's: no argument, or an unknown option.
  kTableOpenFailed = 2,
  kSignatureReadFailed = 3,
  kNotMemoTable = 4,
  // The old memo file cannot be moved aside to the backup name: the
  // rename fails, the backup name is taken, the memo file has another
  // hard link, or its name is a link that leads nowhere.
  kMemoCannotMoveAside = 5,
  kBackupOpenFailed = 6,
  // The new memo file cannot be created or given the old one's owner and
  // permissions, or the journal cannot be made: nothing has changed yet.
  kNewMemoCreateFailed = 7,
  kMemoHeaderReadFailed = 8,
  kMemoHeaderWriteFailed = 9,
  kTableSeekFailed = 10,
  kTableHeaderReadFailed = 11,
  kDescriptorSeekFailed = 12,
  kFirstDescriptorReadFailed = 13,
  kDescriptorReadFailed = 14,
  kMemoReadFailed = 15,
  kTableDoesNotFit = 16,
  // The new memo file cannot be written, synced or renamed into place
  // (for want of room among others), or the journal's rewrites cannot be
  // written.
  kNewMemoWriteFailed = 17,
  kTableRewriteFailed = 18,
  kInterrupted = 19,
  kTableInUse = 20,
  kCannotRecover = 21,
  // Memory ran out (a failed allocation, or limits below what the run
  // needs): everything the run did is put back.
  kOutOfMemory = 22,
  // Packed, with --salvage, but memos that could not be read whole were
  // made blank or cut: each is named on standard error.
  kSalvaged = 23,
};

// What is wrong with one of the files around a table, and the status it
// gives a pack: said as "FILE: what: reason".
struct FileFault {
  PackStatus status = PackStatus::kOk;
  std::string file;
  std::string what;
  std::string reason;
};

// The process's exit status for `status`.
constexpr int exit_status_of(PackStatus status) {
  return static_cast<int>(status);
}

}  // namespace zelvorn

#endif  // ZELVORN_BASE_PACK_STATUS_H_
