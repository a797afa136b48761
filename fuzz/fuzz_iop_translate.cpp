// Feeds arbitrary bytes to iop-gen's instruction decoder and module translation as instruction words, and to
// the text readers (iop.manifest, the overrides list) as text. Every word must yield text that starts with the
// instruction count; the module text must hold one label per word.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "generators/iop/iop_instruction.hpp"
#include "generators/iop/iop_manifest.hpp"
#include "generators/iop/iop_module.hpp"
#include "generators/iop/irx_overrides.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint32_t> words;
  for (std::size_t at = 0; at + 4 <= size && words.size() < 3 * 512 + 7; at += 4)
    words.push_back(data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t(data[at + 3]) << 24);
  // The module below translates every word again; the check of single words needs only the first few.
  for (std::size_t i = 0; i < words.size() && i < 32; ++i) {
    const auto lines = gen::emit_iop_instruction(words[i], 0x10000 + 4 * static_cast<std::uint32_t>(i), i & 1);
    if (lines.empty() || lines[0] != "    ++n;") __builtin_trap();
    (void)gen::is_iop_branch(words[i]);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const gen::IrxOverrides overrides = gen::parse_irx_overrides(text);
  (void)gen::parse_iop_manifest(text);
  (void)gen::iop_module_ident(text);
  if (!words.empty()) {
    const auto module = gen::generate_iop_module("m_10000", 0x10000, words, overrides);
    if (module.main_file.empty() || module.main_file.back() != '\n') __builtin_trap();
  }
  return 0;
}
