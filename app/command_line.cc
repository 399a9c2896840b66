/*
 * Turns the argument words into one CommandLine and holds the usage and help texts. A single pass
 * sorts the words into options, option values and names, and only after it are the options weighed
 * against each other and one action chosen. Errors are not printed here: the first usage error and
 * the first unknown option are kept as text in the result, and the caller prints them. An option's
 * value may be the word after it, so the pass carries a flag from one word to the next.
 */
#include "app/command_line.h"

#include "surroundings/table_names.h"

namespace zelvorn {

namespace {

// Printed alone after a usage error and also as the head of the full help, so a new option has to
// be added here as well as in kHelpBody.
const char kUsage[] =
    "Usage: zelvorn [-q] [--check | --forget-journal] [--block-size N]\n"
    "               [--salvage] [--without-locks] [--] NAME[.ext]\n"
    "       zelvorn [-q] [--check] [--block-size N] [--salvage]\n"
    "               [--without-locks] --backup-dir DIR [--] NAME[.ext]...\n"
    "       zelvorn -h | --help | -V | --version\n";

// Begins with an empty line because print_help writes it straight after kUsage. The limits and
// status numbers in it are typed out by hand, so a change to kLargestAskedBlockSize or to a status
// must be repeated here.
const char kHelpBody[] =
    "\n"
    "Packs the memo file of the table NAME.dbf: NAME.dbt of a dBASE III or\n"
    "dBASE IV table, NAME.fpt of a FoxPro 2.x or Visual FoxPro table (the\n"
    "table's first byte tells which). Writes a new memo file that holds\n"
    "only the memos the records point to, rewrites the records' memo fields\n"
    "to match, and keeps the old memo file as trovelix.bak in the current\n"
    "directory.\n"
    "\n"
    "NAME is the table's base name. Of its last path component an ending\n"
    ".dbf, .dbt or .fpt (in any case) is dropped, or else everything from its\n"
    "first dot: CUST, CUST.DBF and CUST.X pack CUST.dbf, my.table.dbf packs\n"
    "my.table.dbf, data.v2/CUST packs data.v2/CUST.dbf. One table at a\n"
    "time: further names are ignored, each with a line on standard error,\n"
    "unless --backup-dir is given.\n"
    "\n"
    "FoxPro's other table files pack with their own memo files, named by\n"
    "either (in any case): forms .scx/.sct, class libraries .vcx/.vct,\n"
    "reports .frx/.frt, labels .lbx/.lbt, menus .mnx/.mnt, projects\n"
    ".pjx/.pjt, database containers .dbc/.dct. The dialect is still the\n"
    "table's first byte; an .fpt block size of 0 is read as blocks of one byte.\n"
    "\n"
    "Symbolic links are followed: where the table or its memo file is a link, the\n"
    "file it leads to is packed where it lies, and the link still leads to\n"
    "it. A memo file with other names (hard links) is refused. The new memo\n"
    "file gets the old one's owner, group and permission bits; what only\n"
    "root may give (another owner, a group not one's own) is kept as it is,\n"
    "and standard error says so.\n"
    "\n"
    "Options:\n"
    "  --backup-dir DIR\n"
    "             move each old memo file to DIR under its own name\n"
    "             (DIR/CUST.dbt), never over a file, and keep a copy of the\n"
    "             table as it was beside it (DIR/CUST.dbf): copying both\n"
    "             back undoes the pack. DIR must exist on the memo file's\n"
    "             file system (status 5). Every NAME is packed in turn, each\n"
    "             a run of its own; a table with nothing to reclaim is left\n"
    "             as it is. The exit status is 0, or that of the first table\n"
    "             not packed; standard error ends with a count naming each\n"
    "             one. With --check, reports on each and sums up:\n"
    "               zelvorn --backup-dir old *.dbf *.scx *.vcx\n"
    "  --check    report on the table and its memo file and on what a pack\n"
    "             would do; change nothing, and end with the status that a\n"
    "             pack would end with now\n"
    "  --forget-journal\n"
    "             remove the journal of an interrupted pack that can be\n"
    "             neither finished nor undone (status 21), where every memo\n"
    "             field of the table fits the memo file as it is now: the\n"
    "             way out that status 21 names; checked again first, and\n"
    "             refused (21, nothing changed) otherwise\n"
    "  --without-locks\n"
    "             pack a table on a file system that offers no lock at all\n"
    "             (without it: status 20); make sure no other program or run\n"
    "             uses the table meanwhile\n"
    "  --block-size N\n"
    "             write the new memo file of a FoxPro or Visual FoxPro table\n"
    "             in blocks of N bytes (1 to 16384), every pointer rewritten\n"
    "             to match: short memos in large blocks shrink several times\n"
    "             over; with --check, say what the file would become. Other\n"
    "             tables keep 512 (their readers assume it): status 1\n"
    "  --salvage  pack a memo file with damaged memos: a field that points\n"
    "             outside the file, into its header or to a block that\n"
    "             begins no memo is made blank; a memo that runs past the\n"
    "             end of the file keeps the bytes the file holds. Each is\n"
    "             named on standard error, and the run ends with 23. A read\n"
    "             error still ends it with 15, nothing changed; with\n"
    "             --check, say what a salvage would do\n"
    "  -q, --quiet\n"
    "             leave out the banner; the status message is still shown\n"
    "  -h, -?, --help\n"
    "             show this help\n"
    "  -V, -v, --version\n"
    "             show the version\n"
    "  --         end the options: a NAME that begins with \"--\" or is one\n"
    "             of the short options may follow\n"
    "--check and --forget-journal, --block-size and --forget-journal,\n"
    "--salvage and --forget-journal, --without-locks and --check do nothing\n"
    "together, nor does --block-size given twice: each is a usage error\n"
    "(status 1). --help and --version outweigh the rest.\n"
    "\n"
    "Exit status:\n"
    "   0  packed (with --check: a pack would succeed)\n"
    "   1  no table name given, an unknown option, options that do nothing\n"
    "      together, or --block-size for a table other than FoxPro's or\n"
    "      Visual FoxPro's\n"
    "   2  the table file cannot be opened for reading and writing\n"
    "   3  the table file is empty\n"
    "   4  the table has no memo file, or is of no dialect zelvorn packs\n"
    "      (its first byte is not 0x83, 0x8B, 0xCB, 0xF5 or 0x30 to 0x32)\n"
    "   5  the memo file cannot be moved to trovelix.bak: that file exists,\n"
    "      the memo file is missing or not a regular file, it has other\n"
    "      names (hard links), or it lies on another file system\n"
    "   6  trovelix.bak cannot be opened\n"
    "   7  the new memo file or the journal cannot be created, or the new\n"
    "      memo file cannot be given the old one's owner and permissions;\n"
    "      too few file descriptors (ulimit -n), a stray NAME.dbt-new\n"
    "   8  the memo file is shorter than its 512-byte header\n"
    "   9  the header of the new memo file cannot be written\n"
    "  10  the start of the table file cannot be reached\n"
    "  11  the table header cannot be read\n"
    "  12  the field descriptors cannot be reached\n"
    "  13  the first field descriptor cannot be read\n"
    "  14  a later field descriptor cannot be read (no end mark)\n"
    "  15  a memo cannot be read: a memo field points outside the memo\n"
    "      file or to no memo, a memo has no end or runs past the end of\n"
    "      the file, or the memo file's header does not fit its dialect\n"
    "  16  the table does not fit its header and field descriptors (a memo\n"
    "      pointer of a width other than 4 or 10 bytes included)\n"
    "  17  writing the new memo file or the journal failed: the disk is\n"
    "      full, a quota or the file-size limit is reached (standard error\n"
    "      says which, and how many bytes the file needs; --check foresees\n"
    "      it)\n"
    "  18  rewriting the memo fields failed; the old fields were put back\n"
    "  19  interrupted\n"
    "  20  the table or its memo file is in use: another program holds a\n"
    "      lock or a lease on it, or has it open\n"
    "  21  an interrupted pack can be neither finished nor undone\n"
    "  22  not enough memory (ulimit -v, ulimit -d); everything put back\n"
    "  23  packed with --salvage, but damaged memos were made blank or cut:\n"
    "      each is named on standard error; the old memo file is kept\n"
    "From status 6 to 22, the table and the memo file are left as they\n"
    "were.\n"
    "\n"
    "A pack keeps a journal beside the memo file (NAME.dbt-journal or\n"
    "NAME.fpt-journal) while\n"
    "it works. A run that dies (killed, a power cut) leaves it; the next\n"
    "run on the table finishes or undoes that pack first, by itself, and\n"
    "--check says which. The locks are advisory: a program that takes no\n"
    "locks is not stopped. Write leases on the table and the memo file keep\n"
    "out every program that would open them during the pack: one that has\n"
    "either open gives status 20 with its process, and one that opens either\n"
    "during the pack makes it put everything back (status 20) or, once the\n"
    "table rewrite has begun, finish.\n";

// The block sizes --block-size takes: what the header's 16-bit field and
// FoxPro's own settings allow.
constexpr unsigned long kLargestAskedBlockSize = 16384;

// The value of --block-size: decimal digits only, 1 to 16384; 0 for any
// other text.
std::uint32_t block_size_of(const std::string& text) {
  // Five characters are enough for 16384, and the limit keeps the value at 99999 or less, so the
  // sum below cannot overflow. Leading zeros count towards it: "00512" is read as 512, but
  // "000512" is refused.
  if (text.empty() || text.size() > 5) return 0;
  unsigned long value = 0;
  for (char c : text) {
    // Refuses signs, spaces and hex digits too, so "+512" and "0x200" both give 0.
    if (c < '0' || c > '9') return 0;
    // Each digit shifts the ones before it: "512" goes through 5 and 51 to 512.
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  // The text "0" gives 0 as well, the same as a refused text, which is why the accepted range
  // begins at 1. 16384 passes and 16385 becomes 0.
  return value <= kLargestAskedBlockSize ? static_cast<std::uint32_t>(value)
                                         : 0;
}

void take_block_size(const std::string& text, CommandLine* command) {
  command->block_size = block_size_of(text);
  // A block_size of 0 otherwise stands for the old file's size, so a refused value is told apart
  // only by the usage error. An error already noted is kept, so the user sees the first one.
  if (command->block_size == 0 && command->usage_error.empty()) {
    command->usage_error =
        "--block-size takes a number of bytes from 1 to 16384, not \"" + text +
        "\"";
  }
}

// The short options: -q, and -h, -? (help), -V, -v (version), which
// people try first. Other words that begin with a single "-" stay plain
// words, as they always were.
bool is_option(const std::string& arg) {
  // Comparing from position 0 is valid for words shorter than two characters, the empty one
  // included; they simply do not match. Every word with a leading "--" counts, known or not, and
  // so does the lone "--", so that the parser can act on it or report it.
  return arg.compare(0, 2, "--") == 0 || arg == "-q" || arg == "-h" ||
         arg == "-?" || arg == "-V" || arg == "-v";
}

// What the options asked for, before they are weighed.
struct Asked {
  // These two end up in the action and not in fields of CommandLine, so they are kept here until
  // the whole line has been read.
  bool check = false;
  bool forget = false;
  // A count and not a flag, so that a repeat is noticed even when both values are the same or the
  // two spellings are mixed.
  int block_sizes = 0;  // how many times --block-size was given
  int backup_dirs = 0;  // how many times --backup-dir was given
};

void take_backup_dir(const std::string& dir, CommandLine* command) {
  command->backup_dir = dir;
  // An empty backup_dir means that the option was not given, so an empty value, as in
  // "--backup-dir=", has to be an error; otherwise the run would quietly pack one table to
  // trovelix.bak.
  if (dir.empty() && command->usage_error.empty()) {
    command->usage_error = "--backup-dir needs the directory the backups go to";
  }
}

// Options that do nothing together, as the line that says so; "" where
// none are given. -q is not among them: it only leaves out a banner,
// which --check and --forget-journal do not show anyway.
std::string options_at_odds(const Asked& asked, const CommandLine& command) {
  // The tests run in order and the first match is returned, so a line with several conflicts hears
  // of one only. With --check, --forget-journal and --salvage together, this message is the one
  // shown.
  if (asked.check && asked.forget) {
    return "--check and --forget-journal do nothing together: --check "
           "changes nothing, --forget-journal removes a journal; give one";
  }
  if (asked.block_sizes > 1) {
    return "--block-size is given " + std::to_string(asked.block_sizes) +
           " times: give it once";
  }
  if (asked.block_sizes > 0 && asked.forget) {
    return "--block-size does nothing with --forget-journal, which packs "
           "nothing";
  }
  if (asked.backup_dirs > 1) {
    return "--backup-dir is given " + std::to_string(asked.backup_dirs) +
           " times: give it once";
  }
  if (asked.backup_dirs > 0 && asked.forget) {
    return "--backup-dir does nothing with --forget-journal, which packs "
           "nothing";
  }
  if (command.salvage && asked.forget) {
    return "--salvage does nothing with --forget-journal, which packs "
           "nothing";
  }
  // Only --check rules this option out. With --forget-journal it is allowed, and run in main.cc
  // passes it on to forget_journal.
  if (command.without_locks && asked.check) {
    return "--without-locks does nothing with --check, which reports the "
           "locks a pack would take; give it to the pack";
  }
  return "";
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine command;
  Asked asked;
  bool help = false;
  bool version = false;
  bool have_name = false;
  bool options_ended = false;
  bool block_size_next = false;
  bool backup_dir_next = false;
  for (const std::string& arg : args) {
    // A waiting value is taken before the word is tested as an option, so the word after
    // --block-size is its value whatever it looks like: "--block-size --check" is a bad number,
    // not a check. The flag is cleared at once, so it claims one word, and the two flags are never
    // set together.
    if (block_size_next) {
      block_size_next = false;
      take_block_size(arg, &command);
      continue;
    }
    if (backup_dir_next) {
      backup_dir_next = false;
      take_backup_dir(arg, &command);
      continue;
    }
    // After a lone "--" this test fails for every later word, so even "--check" or a second "--"
    // becomes a name.
    if (!options_ended && is_option(arg)) {
      if (arg == "--") {
        options_ended = true;
      } else if (arg == "--block-size") {
        block_size_next = true;
        ++asked.block_sizes;
      } else if (arg.compare(0, 13, "--block-size=") == 0) {
        // "--block-size=" is 13 characters long, so "--block-size=512" leaves "512". With nothing
        // after the sign the value is empty and is refused.
        take_block_size(arg.substr(13), &command);
        ++asked.block_sizes;
      } else if (arg == "--backup-dir") {
        backup_dir_next = true;
        ++asked.backup_dirs;
      } else if (arg.compare(0, 13, "--backup-dir=") == 0) {
        // This prefix also has 13 characters; a change of the option's name must change both
        // numbers.
        take_backup_dir(arg.substr(13), &command);
        ++asked.backup_dirs;
      } else if (arg == "--check") {
        asked.check = true;
      } else if (arg == "--forget-journal") {
        asked.forget = true;
      } else if (arg == "--without-locks") {
        command.without_locks = true;
      } else if (arg == "--salvage") {
        command.salvage = true;
      } else if (arg == "--help" || arg == "-h" || arg == "-?") {
        // Only noted, and the pass goes on, because an unknown option or a usage error further
        // along still outweighs help.
        help = true;
      } else if (arg == "--version" || arg == "-V" || arg == "-v") {
        version = true;
      } else if (arg == "-q" || arg == "--quiet") {
        command.quiet = true;
      } else if (command.unknown_option.empty()) {
        // Reached only while no unknown option is stored; later ones match no branch and are
        // dropped without a word.
        command.unknown_option = arg;
      }
      continue;
    }
    // With names A, B and C, names holds all three, ignored holds B and C, and table comes from A.
    // The caller works from names when a backup directory is given and from table otherwise.
    command.names.push_back(arg);
    if (!have_name) {
      command.table = table_name_of(arg);
      command.base_name = command.table.base;
      have_name = true;
    } else {
      command.ignored.push_back(arg);
    }
  }
  // The flag is still set when the option was the last word, so its value never came.
  if (block_size_next && command.usage_error.empty()) {
    command.usage_error = "--block-size needs a number of bytes";
  }
  if (backup_dir_next && command.usage_error.empty()) {
    command.usage_error = "--backup-dir needs the directory the backups go to";
  }
  // Conflicts are looked for only when no error is noted yet, so a bad or absent value is reported
  // ahead of them.
  if (command.usage_error.empty()) {
    command.usage_error = options_at_odds(asked, command);
  }
  // One action serves both kinds of error; when both texts are set, run in main.cc prints the
  // unknown option and not the usage error.
  if (!command.unknown_option.empty() || !command.usage_error.empty()) {
    command.action = Action::kUnknownOption;
  } else if (help) {
    command.action = Action::kHelp;
  } else if (version) {
    command.action = Action::kVersion;
  } else if (!have_name) {
    // Tested after help and version, which therefore work without a table's name.
    command.action = Action::kMissingName;
  } else {
    // The order of these two does not matter, since a line with both --check and --forget-journal
    // has already become a usage error.
    command.action = asked.check    ? Action::kCheck
                     : asked.forget ? Action::kForgetJournal
                                    : Action::kPack;
  }
  return command;
}

// fputs takes the text as it is, so a percent sign in it would need no escape, and it adds no line
// break: the texts bring their own.
void print_usage(std::FILE* out) { std::fputs(kUsage, out); }

void print_help(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs(kHelpBody, out);
}

}  // namespace zelvorn
