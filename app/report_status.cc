/*
 * Looks up a status in a constant table and prints its message piece by piece. The table is
 * searched by status, not indexed by number, so the gap at 1 and the order of the entries do not
 * matter.
 */
#include "app/report_status.h"

#include <cstddef>

#include "base/pack_status.h"

namespace zelvorn {

// Kept apart from the table because exit status 1 has no PackStatus. The header's extern
// declaration, included above, gives this constant external linkage; a const at namespace scope
// would otherwise be private to its file.
const char kMissingArgumentMessage[] = "Must specify .DBT file name";

namespace {

// Each message is the pieces it is printed as; a null piece ends it. The
// spaces at the start and end of the pieces are part of the text.
struct StatusMessage {
  PackStatus status;
  // Room for four pieces and the null that ends them. The entry for kMemoCannotMoveAside fills all
  // five, so a longer message needs a larger array: without a null, the loop in report_status
  // would run past the end.
  const char* pieces[5];
};

// One entry for each PackStatus. Nothing ties the two together at compile time: a new status
// without an entry here still builds, and its message is silently missing. Two literals with no
// comma between them, as in kMemoReadFailed, are one piece, which prints the same.
const StatusMessage kMessages[] = {
    {PackStatus::kOk,
     {"The memo pack was successfully accomplished!!!", nullptr}},
    {PackStatus::kTableOpenFailed,
     {" The .dbf file could not be opened. There may not be any file ",
      "    handles available. The file may not exist. The attributes may",
      "    be set to hidden.", nullptr}},
    {PackStatus::kSignatureReadFailed,
     {" There was an error reading the signature byte of the .dbf",
      "     header.", nullptr}},
    {PackStatus::kNotMemoTable,
     {" The signature byte was not 83H. The .dbf file is a dBASE file",
      "     with a memo field.", nullptr}},
    {PackStatus::kMemoCannotMoveAside,
     {" There was a problem renaming the old .dbt file.  There may",
      "    already be a file in the current directory called ",
      "    trovelix.bak. The .dbt file may not be in the current ",
      "    directory.", nullptr}},
    {PackStatus::kBackupOpenFailed,
     {" Can not open the old .dbt file.", nullptr}},
    {PackStatus::kNewMemoCreateFailed,
     {" Can not create new .dbt file. There may be no file handles ",
      "    available. The disk may be full.", nullptr}},
    {PackStatus::kMemoHeaderReadFailed,
     {" Read error reading the first 512 bytes of the old .dbt file.",
      nullptr}},
    {PackStatus::kMemoHeaderWriteFailed,
     {" Write error writing the first 512 bytes of the new .dbt file.",
      nullptr}},
    {PackStatus::kTableSeekFailed,
     {" Error moving pointer through .dbf file.", nullptr}},
    {PackStatus::kTableHeaderReadFailed,
     {" Read error reading the .dbf header.", nullptr}},
    {PackStatus::kDescriptorSeekFailed,
     {" Error moving pointer to first field descriptor in .dbf file.",
      nullptr}},
    {PackStatus::kFirstDescriptorReadFailed,
     {" Read error reading first field descriptor in .dbf file.", nullptr}},
    {PackStatus::kDescriptorReadFailed,
     {" Read error reading a field descriptor in .dbf file.", nullptr}},
    {PackStatus::kMemoReadFailed,
     {" Error reading a memo from the old .dbt file. A memo field points "
      "outside",
      "    the file, or a memo has no end mark. The .dbt file may be damaged.",
      nullptr}},
    {PackStatus::kTableDoesNotFit,
     {" Error reading the records of the .dbf file. Its header and field",
      "    descriptors do not fit its records. The .dbf file may be damaged.",
      nullptr}},
    {PackStatus::kNewMemoWriteFailed,
     {" Write error writing the new .dbt file. The disk may be full.",
      nullptr}},
    {PackStatus::kTableRewriteFailed,
     {" Write error writing the memo fields of the .dbf file. The old memo",
      "    fields were put back.", nullptr}},
    {PackStatus::kInterrupted, {" The memo pack was interrupted.", nullptr}},
    {PackStatus::kTableInUse,
     {" The .dbf file is in use by another program.", nullptr}},
    {PackStatus::kCannotRecover,
     {" An interrupted pack of the .dbt file can not be finished or undone.",
      nullptr}},
    {PackStatus::kOutOfMemory,
     {" Not enough memory to pack the .dbt file. The files were put back",
      "    as they were.", nullptr}},
    {PackStatus::kSalvaged,
     {" The memo pack was accomplished, but damaged memos were made blank or",
      "    cut: each is named on standard error. The old .dbt file is kept as",
      "    the backup.", nullptr}},
};

}  // namespace

// A linear search is enough for a table this small.
void report_status(PackStatus status, std::FILE* out) {
  for (const StatusMessage& message : kMessages) {
    if (message.status != status) continue;
    // Stops at the null piece, so kOk prints one piece and kTableOpenFailed three.
    for (std::size_t i = 0; message.pieces[i] != nullptr; ++i) {
      // Unlike puts, fputs adds no line break, so the pieces run together and any line break after
      // the message is left to the caller.
      std::fputs(message.pieces[i], out);
    }
    // The first match ends the search, so a second entry for the same status would never be
    // printed.
    return;
  }
}

}  // namespace zelvorn
