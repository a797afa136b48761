// Feeds arbitrary bytes to the ELF reader and to the executable's layout and identity checks. Any input must end
// in an image or a refusal, with views that stay inside the input and no allocation beyond a small multiple of
// its size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "disc/elf/elf.hpp"
#include "disc/elfcheck/elfcheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto image = disc::parse_elf(bytes)) {
    for (const auto& s : image->sections) {
      if (!s.data) continue;
      if (s.data->data() < data || s.data->data() + s.data->size() > data + size) __builtin_trap();
      if (s.data->size() != s.size) __builtin_trap();
    }
    for (const auto& symbol : image->symbols)
      if (symbol.name.empty()) __builtin_trap();
  } else {
    (void)disc::elf_error_text(image.error());
  }
  (void)disc::text_sha1(bytes);
  static const std::vector<disc::FunctionMapEntry> rows = {{"start", 0x100008, 0x100020}, {"tail", 0x100020, 0x100040}};
  if (auto report = disc::check_elf_layout(bytes, rows)) (void)disc::elf_report_json(*report);
  (void)disc::elf_identity(bytes);
  return 0;
}
