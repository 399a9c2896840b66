// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it): the
// checksum of a journal's rewrite section, which holds 22 bytes for every
// memo field of the table and so must be checked at the speed of memory.
// On x86-64 processors with SSE 4.2 it runs on the processor's crc32
// instruction, elsewhere eight bytes at a time from tables; both give the
// same value.
#ifndef ZELVORN_JOURNAL_CRC32C_H_
#define ZELVORN_JOURNAL_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace zelvorn {

// The CRC-32C of `size` bytes at `data` following bytes whose CRC-32C is
// `crc` (0 for none): crc32c(crc32c(0, a), b) is the CRC of a then b.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The same from the tables alone, whatever the processor has.
std::uint32_t crc32c_portable(std::uint32_t crc, const void* data,
                              std::size_t size);

}  // namespace zelvorn

#endif  // ZELVORN_JOURNAL_CRC32C_H_
