// The command line: options and the table's name.
#ifndef ZELVORN_APP_COMMAND_LINE_H_
#define ZELVORN_APP_COMMAND_LINE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "surroundings/table_names.h"

namespace zelvorn {

// The exit status of a command line without a table's name, or with an
// unknown option.
constexpr int kMissingArgument = 1;

enum class Action {
  kPack,
  kCheck,          // --check: report, change nothing
  kForgetJournal,  // --forget-journal: remove a journal that is a dead end
  kHelp,           // --help, -h, -?
  kVersion,        // --version, -V, -v
  // An argument beginning with "--" that is none of them, or options
  // that do nothing together (usage_error says which).
  kUnknownOption,
  kMissingName,  // no plain word at all
};

struct CommandLine {
  Action action = Action::kPack;
  std::string base_name;       // for kPack, kCheck and kForgetJournal
  TableName table;             // the table it names, base name and all
  std::string unknown_option;  // for kUnknownOption: the first one
  std::string usage_error;     // for kUnknownOption: what is wrong, or empty
  bool quiet = false;          // -q, --quiet: no banner
  bool without_locks = false;  // --without-locks: pack without any lock
  // --salvage: pack past memos that cannot be read whole (status 23).
  bool salvage = false;
  // --block-size N: the block size of the new memo file; 0: the old one's.
  std::uint32_t block_size = 0;
  // --backup-dir DIR: the old memo files go to DIR under their own names,
  // each beside a copy of its table, and every name is packed in turn;
  // empty: the old memo file goes to trovelix.bak, one table at a time.
  std::string backup_dir;
  // Every plain word, as given, the first among them.
  std::vector<std::string> names;
  // The plain words after the first, as given: ignored without
  // --backup-dir, one table at a time.
  std::vector<std::string> ignored;
};

// Reads the arguments that follow the program name. An argument that
// begins with "--" is an option wherever it stands, and so is "-q", up
// to a lone "--", behind which every argument is a plain word. Any other
// word that begins with one "-" is a plain word. The first plain word is
// the table's name, reduced to its base name; later ones are ignored and
// listed in `ignored`.
// "-q", "-h", "-?", "-V" and "-v" are the short options. An unknown
// option, or options that do nothing together (--check with
// --forget-journal, --block-size twice or with --forget-journal,
// --without-locks with --check), outweigh the rest, then --help, then
// --version.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The short usage, for a command line that is not understood.
void print_usage(std::FILE* out);

// The usage, the options and the exit statuses.
void print_help(std::FILE* out);

}  // namespace zelvorn

#endif  // ZELVORN_APP_COMMAND_LINE_H_
