// Pack statuses: the outcome of one run, used unchanged as the process
// exit status so that a batch file can tell every outcome apart.
#ifndef ZELVORN_PLAN_PACK_STATUS_H_
#define ZELVORN_PLAN_PACK_STATUS_H_

namespace zelvorn {

enum PackStatus {
  kPackOk = 0,
  // 1 is the command line's: no argument, or an unknown option.
  kTableOpenFailed = 2,
  kSignatureReadFailed = 3,
  kNotMemoTable = 4,
  kBackupRenameFailed = 5,
  kBackupOpenFailed = 6,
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
  kNewMemoWriteFailed = 17,
  kTableRewriteFailed = 18,
  kInterrupted = 19,
  kTableInUse = 20,
  kCannotRecover = 21,
};

}  // namespace zelvorn

#endif  // ZELVORN_PLAN_PACK_STATUS_H_
