// Parses arbitrary bytes; whatever parses must write (in both layouts and key orders) and parse back to the
// same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

using namespace common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (DuplicateKeys policy : {DuplicateKeys::refuse, DuplicateKeys::last_wins}) {
    auto value = parse(text, {.duplicates = policy, .max_depth = 64});
    if (!value) continue;
    for (Layout layout : {Layout::compact, Layout::pretty}) {
      std::string written = write(*value, {.layout = layout});
      auto again = parse(written, {.duplicates = policy, .max_depth = 64});
      if (!again || !(*again == *value)) std::abort();
      if (write(*again, {.layout = layout}) != written) std::abort();
    }
    // Sorted keys change the order, not the content: the sorted text is stable.
    std::string sorted = write(*value, {.keys = KeyOrder::bytes});
    auto reread = parse(sorted, {.duplicates = policy, .max_depth = 64});
    if (!reread || write(*reread, {.keys = KeyOrder::bytes}) != sorted) std::abort();
  }
  return 0;
}
