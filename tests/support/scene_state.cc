/*
 * Reads the two directories of a scene into one map from labelled name to mode and bytes, and
 * compares two such maps by name. scene_state fills the map through add_dir; state_difference
 * shortens each value with shape, so its lines never hold a file's bytes. The functions on
 * RunStart give the directory and argument of a run.
 */
#include "tests/support/scene_state.h"

#include <sys/stat.h>

#include <cstdio>

#include "tests/support/test_util.h"

namespace zelvorn {
namespace testing_util {

const RunStart kRunStarts[2] = {{"from another directory", false},
                                {"from the table's directory", true}};

std::string start_dir(const Scene& scene, const RunStart& start) {
  return start.from_table_dir ? scene.data : scene.run;
}

std::string start_argument(const Scene& scene, const RunStart& start) {
  return (start.from_table_dir ? "" : "../data/") + scene.table.argument;
}

namespace {

void add_dir(const std::string& dir, const std::string& label,
             SceneState* state) {
  for (const auto& file : snapshot_dir(dir)) {
    struct stat st;
    char mode[16] = "mode ?, ";
    // When stat fails the file keeps "mode ?" and still counts in the state.
    if (::stat((dir + "/" + file.first).c_str(), &st) == 0) {
      std::snprintf(mode, sizeof mode, "mode %04o, ",
                    static_cast<unsigned>(st.st_mode & 07777));
    }
    (*state)[label + "/" + file.first] = mode + file.second;
  }
}

// The mode and size of a state's value, for a line of a difference.
std::string shape(const std::string& value) {
  // The first comma ends the mode, whatever the bytes hold: "mode 0640, abc" has it at 9, and 14 -
  // 9 - 2 leaves 3 bytes.
  std::string::size_type comma = value.find(", ");
  return value.substr(0, comma) + " " +
         std::to_string(value.size() - comma - 2) + " bytes";
}

}  // namespace

SceneState scene_state(const Scene& scene) {
  SceneState state;
  add_dir(scene.data, "data", &state);
  add_dir(scene.run, "run", &state);
  return state;
}

std::string state_difference(const SceneState& expected,
                             const SceneState& actual) {
  std::string out;
  for (const auto& e : expected) {
    auto a = actual.find(e.first);
    if (a == actual.end()) {
      out += e.first + ": missing\n";
    } else if (a->second != e.second) {
      out += e.first + ": expected " + shape(e.second) + ", got " +
             shape(a->second) +
             (shape(a->second) == shape(e.second) ? ", other bytes" : "") +
             "\n";
    }
  }
  // Names in both maps were compared above; this pass finds just the extra ones.
  for (const auto& a : actual) {
    if (expected.count(a.first) == 0) {
      out += a.first + ": unexpected, " + shape(a.second) + "\n";
    }
  }
  return out;
}

}  // namespace testing_util
}  // namespace zelvorn
