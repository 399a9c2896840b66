/*
 * Builds a failure line from its parts in order.
 */
#include "base/reporter.h"

namespace zelvorn {

std::string failure_text(const std::string& file, const std::string& what,
                         const std::string& reason) {
  std::string text;
  for (const std::string* part : {&file, &what, &reason}) {
    if (part->empty()) continue;
    // Testing the text so far avoids a leading separator when file is empty.
    if (!text.empty()) text += ": ";
    text += *part;
  }
  return text;
}

}  // namespace zelvorn
