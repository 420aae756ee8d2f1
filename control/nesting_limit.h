#pragma once

#include <cstddef>
#include <string_view>

namespace portable {

// The deepest nesting of arrays and objects a request may have. Real
// requests are three levels deep; the JSON library copies, prints and
// compares values recursively, so a request nested a hundred thousand levels
// deep would overflow a connection thread's stack long before it reached the
// message size limit.
inline constexpr std::size_t kMaxRequestDepth = 64;

// True when `text` opens more than `limit` arrays or objects inside one
// another. Brackets inside JSON strings do not count. One pass over the bytes,
// meant to run before the text is parsed; the text need not be valid JSON.
bool NestedDeeperThan(std::string_view text, std::size_t limit);

}  // namespace portable
