// The files of a real scene (the table's directory and the directory a
// run starts from) as one value, permission bits included, so that two
// states can be compared and their difference named.
#ifndef ZELVORN_TESTS_SUPPORT_SCENE_STATE_H_
#define ZELVORN_TESTS_SUPPORT_SCENE_STATE_H_

#include <map>
#include <string>

#include "tests/support/recovery_states.h"

namespace zelvorn {
namespace testing_util {

// Where a real run starts: the run directory, naming the table by
// "../data/NAME", or the table's own directory, naming it by NAME.
struct RunStart {
  const char* name;
  bool from_table_dir;
};

extern const RunStart kRunStarts[2];

// The directory a run from `start` works in, and the argument it gives.
std::string start_dir(const Scene& scene, const RunStart& start);
std::string start_argument(const Scene& scene, const RunStart& start);

// Every regular file of both directories, "data/NAME" or "run/NAME",
// mapped to "mode 0640, " and its bytes.
using SceneState = std::map<std::string, std::string>;
SceneState scene_state(const Scene& scene);

// One line per name that differs; empty when the states are the same.
std::string state_difference(const SceneState& expected,
                             const SceneState& actual);

}  // namespace testing_util
}  // namespace zelvorn

#endif  // ZELVORN_TESTS_SUPPORT_SCENE_STATE_H_
