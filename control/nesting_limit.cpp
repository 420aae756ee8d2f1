#include "control/nesting_limit.h"

namespace portable {

bool NestedDeeperThan(std::string_view text, std::size_t limit) {
  // Every level takes a byte, so a short text cannot go deep; most requests
  // end here without a look at their bytes.
  if (text.size() <= limit) {
    return false;
  }
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) {
          return true;
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's business; never wrap around.
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace portable
