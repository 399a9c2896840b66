// Writes a large table with memos for the benchmark: NAME.dbf and
// NAME.dbt (or NAME.fpt) in a directory, streamed to disk, the same bytes
// for the same arguments.
//
//   make_bench_table DIR NAME RECORDS MEMO_FIELDS GARBAGE_PERCENT ORDER SEED
//                    [LENGTHS [DIALECT [BLOCK_SIZE]]]
//
// RECORDS       1 or more
// MEMO_FIELDS   1 to 3; every memo field of every record points to a memo
// GARBAGE_PERCENT  share of the memo file's blocks that no record points
//               to (old versions of edited memos), 0 to 90
// ORDER         "file": the memos lie in the order of the records and
//               fields; "shuffled": in random order, as in a table whose
//               memos were edited one by one in no particular order
// SEED          any number
// LENGTHS       "short" (the default): 90 % of memo texts 100 to 700
//               bytes, 8 % 701 to 4096, 2 % 4097 to 16384, about two
//               blocks on average; "2k": 1024 to 3072 bytes, about
//               2 KiB and four and a half blocks on average; "oneblock":
//               50 to 250 bytes, every memo one block, as in a table of
//               short notes; "tiny": 20 to 110 bytes, one or two blocks
//               of 64 bytes, as in a FoxPro table of short notes
// DIALECT       "dbase3" (the default): .dbt of 512-byte blocks, memos
//               ending in 0x1A 0x1A; "dbase4": .dbt whose header gives
//               the block size (BLOCK_SIZE, default 512), each memo
//               FF FF 08 00 and its length; "vfp": a Visual FoxPro table
//               with 4-byte pointers and a .fpt of BLOCK_SIZE (default
//               64) blocks, each memo its type and length, big-endian
//
// Prints one line: records, memo pointers, live blocks, garbage blocks,
// the sizes of both files in bytes, the live memos' bytes and the size
// a pack makes of the memo file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kLongestMemo = 16384;

// splitmix64: small, fast and good enough to pick sizes and orders.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t mixed = (state += 0x9E3779B97F4A7C15ull);
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    return mixed ^ (mixed >> 31);
  }
  // From `low` to `high`, both included.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + next() % (high - low + 1);
  }
};

enum class Lengths { kShort, kAbout2k, kOneBlock, kTiny };

// Memo text lengths. Short: most memos are a short note of a block or
// two, some run to a few blocks, a few are long; the mean is about two
// blocks. About 2k: every memo 1 to 3 KiB.
std::size_t memo_length(Random& random, Lengths lengths) {
  if (lengths == Lengths::kAbout2k) return random.between(1024, 3072);
  if (lengths == Lengths::kOneBlock) return random.between(50, 250);
  if (lengths == Lengths::kTiny) return random.between(20, 110);
  std::uint64_t pick = random.next() % 100;
  if (pick < 90) return random.between(100, 700);
  if (pick < 98) return random.between(701, 4096);
  return random.between(4097, kLongestMemo);
}

// How one dialect lays out its memo file and its memo fields.
struct Layout {
  unsigned char signature;
  std::size_t block;        // memo block size
  std::size_t first_block;  // the first block after the header
  std::size_t memo_head;    // bytes before a memo's text
  std::size_t end_mark;     // bytes after it: dBASE III's two 0x1A
  unsigned pointer_width;   // 10 characters or 4 bytes
  bool visual_foxpro;       // field offsets, byte 28, 263 bytes
  const char* memo_extension;
};

Layout layout_of(const std::string& dialect, std::size_t block) {
  if (dialect == "dbase4") {
    return {0x8B, block, 1, 8, 0, 10, false, ".dbt"};
  }
  if (dialect == "vfp") {
    return {0x30, block, (512 + block - 1) / block, 8, 0, 4, true, ".fpt"};
  }
  return {0x83, 512, 1, 0, 2, 10, false, ".dbt"};
}

// A memo's blocks: its head, its text and its end mark.
std::size_t blocks_of(const Layout& layout, std::size_t length) {
  return (layout.memo_head + length + layout.end_mark + layout.block - 1) /
         layout.block;
}

// A file written through a large buffer; the first failure ends the
// program, as a half-written fixture is of no use.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), buffer_(1 << 20) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail();
  }

  void put(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      if (used_ == buffer_.size()) flush();
      std::size_t chunk = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, chunk);
      used_ += chunk;
      bytes += chunk;
      size -= chunk;
    }
  }

  void put_fill(char byte, std::size_t size) {
    while (size > 0) {
      if (used_ == buffer_.size()) flush();
      std::size_t chunk = std::min(size, buffer_.size() - used_);
      std::memset(buffer_.data() + used_, byte, chunk);
      used_ += chunk;
      size -= chunk;
    }
  }

  void close() {
    flush();
    if (::close(fd_) != 0) fail();
  }

 private:
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      ssize_t written = ::write(fd_, buffer_.data() + done, used_ - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) fail();
      done += static_cast<std::size_t>(written);
    }
    used_ = 0;
  }

  [[noreturn]] void fail() {
    std::fprintf(stderr, "make_bench_table: %s: %s\n", path_.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// Text to cut memos from: words and line breaks, never a 0x1A.
std::string text_pool(Random& random) {
  static const char* const words[] = {
      "order",  "invoice",  "customer", "paid",  "late",     "call",
      "letter", "delivery", "address",  "phone", "discount", "returned",
      "the",    "and",      "on",       "for",   "with",     "account"};
  std::string pool;
  while (pool.size() < 2 * kLongestMemo) {
    pool += words[random.next() % (sizeof words / sizeof words[0])];
    pool += random.next() % 12 == 0 ? "\r\n" : " ";
  }
  return pool;
}

void put_u16(unsigned char* bytes, unsigned value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char* bytes, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) {
    bytes[byte] = static_cast<unsigned char>(value >> (8 * byte));
  }
}

void put_u32_big(unsigned char* bytes, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) {
    bytes[byte] = static_cast<unsigned char>(value >> (24 - 8 * byte));
  }
}

// Appends one memo as its dialect writes it: dBASE III its text, two
// 0x1A bytes; dBASE IV FF FF 08 00 and its length with those 8 bytes,
// then its text; FoxPro its type (1, text) and length big-endian, then
// its text; then zero bytes up to the end of its last block.
void put_memo(Output& out, const Layout& layout, const std::string& pool,
              Random& random, std::size_t length) {
  unsigned char head[8] = {0xFF, 0xFF, 0x08, 0x00};
  if (layout.signature == 0x8B) {
    put_u32(head + 4, static_cast<std::uint32_t>(length + 8));
  } else if (layout.visual_foxpro) {
    put_u32_big(head, 1);
    put_u32_big(head + 4, static_cast<std::uint32_t>(length));
  }
  out.put(head, layout.memo_head);
  std::size_t from = random.next() % (pool.size() - length);
  out.put(pool.data() + from, length);
  out.put("\x1A\x1A", layout.end_mark);
  out.put_fill('\0', blocks_of(layout, length) * layout.block - length -
                         layout.memo_head - layout.end_mark);
}

struct FieldSpec {
  const char* name;
  char type;
  unsigned length;
};

// Character and number fields around the memo fields, as in a customer
// table: ID, NAME, memo, CITY, memo, AMOUNT, memo.
std::vector<FieldSpec> table_fields(unsigned memo_fields,
                                    unsigned pointer_width) {
  std::vector<FieldSpec> fields = {
      {"ID", 'C', 8}, {"NAME", 'C', 24}, {"NOTES", 'M', pointer_width}};
  if (memo_fields >= 2) {
    fields.push_back({"CITY", 'C', 16});
    fields.push_back({"HISTORY", 'M', pointer_width});
  }
  if (memo_fields >= 3) {
    fields.push_back({"AMOUNT", 'N', 10});
    fields.push_back({"REMARKS", 'M', pointer_width});
  }
  return fields;
}

// Writes the table and returns its size in bytes.
std::uint64_t write_table(const std::string& path, const Layout& layout,
                          std::uint32_t records, unsigned memo_fields,
                          const std::vector<std::uint32_t>& first_blocks,
                          Random& random) {
  std::vector<FieldSpec> fields =
      table_fields(memo_fields, layout.pointer_width);
  unsigned record_length = 1;
  for (const FieldSpec& field : fields) record_length += field.length;
  // Visual FoxPro keeps 263 bytes for the link to its database behind
  // the descriptors.
  unsigned backlink = layout.visual_foxpro ? 263 : 0;
  unsigned header_length = 32 * (fields.size() + 1) + 1 + backlink;

  Output out(path);
  unsigned char header[32] = {layout.signature, 126, 12, 22};
  put_u32(header + 4, records);
  put_u16(header + 8, header_length);
  put_u16(header + 10, record_length);
  if (layout.visual_foxpro) header[28] = 0x02;  // has a memo file
  out.put(header, sizeof header);
  unsigned offset = 1;
  for (const FieldSpec& field : fields) {
    unsigned char descriptor[32] = {};
    std::memcpy(descriptor, field.name, std::strlen(field.name));
    descriptor[11] = static_cast<unsigned char>(field.type);
    if (layout.visual_foxpro) put_u32(descriptor + 12, offset);
    descriptor[16] = static_cast<unsigned char>(field.length);
    out.put(descriptor, sizeof descriptor);
    offset += field.length;
  }
  out.put("\x0D", 1);
  out.put_fill('\0', backlink);

  std::vector<char> record(record_length);
  std::size_t pointer = 0;
  for (std::uint32_t record_number = 1; record_number <= records;
       ++record_number) {
    std::memset(record.data(), ' ', record_length);
    record[0] = random.next() % 100 == 0 ? '*' : ' ';  // a few deleted
    std::size_t at = 1;
    for (const FieldSpec& field : fields) {
      char text[32];
      if (field.type == 'M' && field.length == 4) {
        put_u32(reinterpret_cast<unsigned char*>(text),
                first_blocks[pointer++]);
        std::memcpy(record.data() + at, text, 4);
        at += 4;
        continue;
      } else if (field.type == 'M') {
        std::snprintf(text, sizeof text, "%10" PRIu32, first_blocks[pointer++]);
      } else if (field.type == 'N') {
        std::snprintf(text, sizeof text, "%10.2f",
                      static_cast<double>(random.next() % 10000000) / 100);
      } else if (field.name[0] == 'I') {
        std::snprintf(text, sizeof text, "%08" PRIu32, record_number);
      } else {
        std::snprintf(text, sizeof text, "Customer %" PRIu32, record_number);
      }
      std::memcpy(record.data() + at, text,
                  std::min<std::size_t>(std::strlen(text), field.length));
      at += field.length;
    }
    out.put(record.data(), record_length);
  }
  out.put("\x1A", 1);
  out.close();
  return header_length + static_cast<std::uint64_t>(records) * record_length +
         1;
}

bool parse_number(const char* text, std::uint64_t low, std::uint64_t high,
                  std::uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low ||
      parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t records = 0, memo_fields = 0, garbage = 0, seed = 0;
  bool arity_ok = argc >= 8 && argc <= 11;
  std::string order = arity_ok ? argv[6] : "";
  std::string lengths_name = argc >= 9 ? argv[8] : "short";
  std::string dialect = argc >= 10 ? argv[9] : "dbase3";
  std::uint64_t block = dialect == "vfp" ? 64 : 512;
  if (!arity_ok || !parse_number(argv[3], 1, 0x7FFFFFFF, &records) ||
      !parse_number(argv[4], 1, 3, &memo_fields) ||
      !parse_number(argv[5], 0, 90, &garbage) ||
      (order != "file" && order != "shuffled") ||
      !parse_number(argv[7], 0, UINT64_MAX, &seed) ||
      (lengths_name != "short" && lengths_name != "2k" &&
       lengths_name != "oneblock" && lengths_name != "tiny") ||
      (dialect != "dbase3" && dialect != "dbase4" && dialect != "vfp") ||
      (argc == 11 &&
       (dialect == "dbase3" || !parse_number(argv[10], 1, 16384, &block) ||
        (dialect == "dbase4" && block % 512 != 0)))) {
    std::fputs(
        "usage: make_bench_table DIR NAME RECORDS MEMO_FIELDS(1-3) "
        "GARBAGE_PERCENT(0-90) file|shuffled SEED "
        "[short|2k|oneblock|tiny [dbase3|dbase4|vfp [BLOCK_SIZE]]]\n",
        stderr);
    return 2;
  }
  Lengths lengths = lengths_name == "2k"         ? Lengths::kAbout2k
                    : lengths_name == "oneblock" ? Lengths::kOneBlock
                    : lengths_name == "tiny"     ? Lengths::kTiny
                                                 : Lengths::kShort;
  const Layout layout = layout_of(dialect, block);
  std::string base = std::string(argv[1]) + "/" + argv[2];
  Random random{seed};
  std::string pool = text_pool(random);
  std::uint64_t pointers = records * memo_fields;

  // Which pointer's memo comes at each place of the file.
  std::vector<std::uint32_t> memo_at(pointers);
  for (std::uint64_t place = 0; place < pointers; ++place) {
    memo_at[place] = static_cast<std::uint32_t>(place);
  }
  if (order == "shuffled") {  // Fisher-Yates
    for (std::uint64_t left = pointers; left > 1; --left) {
      std::swap(memo_at[left - 1], memo_at[random.next() % left]);
    }
  }

  // The memo file: live memos in that order, with old versions between
  // them so that garbage blocks make up the share asked for.
  std::vector<std::uint32_t> first_blocks(pointers);
  std::string memo_path = base + layout.memo_extension;
  Output memo(memo_path);
  // The header, its next free block filled in below: dBASE IV gives the
  // block size at bytes 20-21, FoxPro big-endian at bytes 6-7.
  std::vector<unsigned char> header(layout.first_block * layout.block);
  if (layout.signature == 0x8B) put_u16(&header[20], layout.block);
  if (layout.visual_foxpro) {
    header[6] = static_cast<unsigned char>(layout.block >> 8);
    header[7] = static_cast<unsigned char>(layout.block);
  }
  memo.put(header.data(), header.size());
  std::uint64_t next = layout.first_block, live = 0, dead = 0;
  std::uint64_t live_bytes = 0;
  for (std::uint64_t place = 0; place < pointers; ++place) {
    while (garbage > 0 && dead * (100 - garbage) < (live + 1) * garbage) {
      std::size_t length = memo_length(random, lengths);
      put_memo(memo, layout, pool, random, length);
      dead += blocks_of(layout, length);
      next += blocks_of(layout, length);
    }
    std::size_t length = memo_length(random, lengths);
    if (next > 0xFFFFFFFFu) {
      std::fputs("make_bench_table: the memo file would pass 2^32 blocks\n",
                 stderr);
      return 1;
    }
    first_blocks[memo_at[place]] = static_cast<std::uint32_t>(next);
    put_memo(memo, layout, pool, random, length);
    live += blocks_of(layout, length);
    live_bytes += blocks_of(layout, length) * layout.block;
    next += blocks_of(layout, length);
  }
  memo.close();
  // The header's next free block number, written in place.
  int fd = ::open(memo_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (layout.visual_foxpro) {
    put_u32_big(header.data(), static_cast<std::uint32_t>(next));
  } else {
    put_u32(header.data(), static_cast<std::uint32_t>(next));
  }
  if (fd < 0 || ::pwrite(fd, header.data(), 4, 0) != 4 || ::close(fd) != 0) {
    std::perror("make_bench_table: header");
    return 1;
  }

  std::uint64_t table_bytes =
      write_table(base + ".dbf", layout, static_cast<std::uint32_t>(records),
                  static_cast<unsigned>(memo_fields), first_blocks, random);
  std::printf("records %" PRIu64 " pointers %" PRIu64 " live_blocks %" PRIu64
              " garbage_blocks %" PRIu64 " memo_bytes %" PRIu64
              " table_bytes %" PRIu64 " live_bytes %" PRIu64
              " packed_bytes %" PRIu64 "\n",
              records, pointers, live, dead, next * layout.block, table_bytes,
              live_bytes, (layout.first_block + live) * layout.block);
  return 0;
}
