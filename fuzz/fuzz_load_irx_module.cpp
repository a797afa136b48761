// Feeds arbitrary bytes to the IRX loader as a module file, at a base and with a manifest size taken from the
// input's length. Any input must end in a text of exactly the manifest size or a refusal, with memory bounded
// by the file and the IOP RAM image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "generators/iop/irx_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::uint32_t bases[] = {0x0, 0x8000, 0x10000, 0x6F000, 0x100000};
  const std::uint32_t base = bases[size % 5];
  // The manifest's size only meets the module's at the very end, so one load per input tries one of them:
  // each load places the module in a fresh 2 MiB image of IOP RAM, which is most of its cost.
  const std::uint64_t sizes[] = {0x100, 4096, size & ~std::size_t(255)};
  const std::uint64_t text_size = sizes[size / 5 % 3];
  auto text = gen::load_irx_module(bytes, {"M.IRX", base, text_size, 0});
  if (text && text->size() != text_size) __builtin_trap();
  return 0;
}
