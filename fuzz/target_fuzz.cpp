// Request target parsing over arbitrary targets: the path is what comes
// before the first "?", and the session is taken verbatim from the query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "endpoint/target.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }  // nothing to set up

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  const ws_common::ParsedTarget parsed = ws_common::ParseTarget(target);

  const std::size_t question = target.find('?');
  FUZZ_CHECK(parsed.path == target.substr(0, question));
  if (question == std::string::npos) {
    FUZZ_CHECK(parsed.session.empty());
  } else if (!parsed.session.empty()) {
    // One whole "session=" value: preceded by its name, ended by "&" or the end.
    const std::string query = target.substr(question + 1);
    const std::string field = "session=" + parsed.session;
    bool found = false;
    for (std::size_t at = query.find(field); at != std::string::npos && !found;
         at = query.find(field, at + 1)) {
      const std::size_t end = at + field.size();
      found = (at == 0 || query[at - 1] == '&') && (end == query.size() || query[end] == '&');
    }
    FUZZ_CHECK(found);
    FUZZ_CHECK(parsed.session.find('&') == std::string::npos);
  }
  return 0;
}
