// A spilled list holds its items as a vector would, wherever its pages
// lie: in an unnamed file of the directory it is given once it is long,
// else in the process's own memory. Nothing of the file stays behind.
#include "plan/spilled_list.h"

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace zelvorn {
namespace {

using testing_util::ScopedTempDir;

// The names in `dir` but "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Fills a list item by item, far past the least that is spilled, so that
// it grows from anonymous memory into a file, and checks every item, a
// copy and a moved list.
void fill_and_check(const std::string& dir, bool spilled,
                    std::uint64_t keep_free = 0) {
  // A quarter more than the least that is spilled.
  const std::uint32_t count = static_cast<std::uint32_t>(
      kLeastSpilledBytes / sizeof(std::uint32_t) / 4 * 5);
  SpilledList<std::uint32_t> list;
  list.spill_into(dir, keep_free);
  for (std::uint32_t i = 0; i < count; ++i) list.push_back(i * 7 + 1);
  EXPECT_EQ(list.spilled(), spilled);
  ASSERT_EQ(list.size(), count);
  std::uint32_t wrong = 0;
  for (std::uint32_t i = 0; i < count; ++i) wrong += list[i] != i * 7 + 1;
  EXPECT_EQ(wrong, 0u);

  SpilledList<std::uint32_t> copy = list;
  copy[5] = 0;
  EXPECT_EQ(list[5], 36u);
  EXPECT_EQ(copy.spilled(), spilled);
  EXPECT_EQ(copy.size(), count);
  EXPECT_EQ(copy[count - 1], list.back());
  SpilledList<std::uint32_t> moved = std::move(copy);
  EXPECT_EQ(moved[5], 0u);
  EXPECT_EQ(moved.size(), count);

  // Grown by resize, the new items are zero; assign sets all.
  list.resize(count + 3);
  EXPECT_EQ(list[count - 1], (count - 1) * 7 + 1);
  EXPECT_EQ(list[count + 2], 0u);
  list.assign(count * 2, 9u);
  EXPECT_EQ(list.size(), count * 2);
  EXPECT_EQ(list[0], 9u);
  EXPECT_EQ(list[count * 2 - 1], 9u);
}

TEST(SpilledList, ALongListLiesInAnUnnamedFileOfItsDirectory) {
  ScopedTempDir dir;
  fill_and_check(dir.path(), true);
  EXPECT_TRUE(names_in(dir.path()).empty());
  // A short one is not worth a file.
  SpilledList<std::uint32_t> short_list;
  short_list.spill_into(dir.path());
  short_list.assign(1000, 1u);
  EXPECT_FALSE(short_list.spilled());
}

TEST(SpilledList, WithoutADirectoryWithRoomForAFileTheListStaysInMemory) {
  ScopedTempDir dir;
  for (const std::string& place :
       {std::string(), dir.file("missing"), std::string("/proc")}) {
    SCOPED_TRACE("'" + place + "'");
    fill_and_check(place, false);
  }
  // Nor where its file system has not the room asked to be kept free.
  fill_and_check(dir.path(), false, std::uint64_t{1} << 60);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace zelvorn
