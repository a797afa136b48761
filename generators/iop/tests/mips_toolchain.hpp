#pragma once
// How the tests build IOP code with the MIPS cross tool chain: the compiler flags of IOP modules (R3000, no FPU,
// no position-independent code, no small-data section) and a linker script that places a module's text, data
// and bss at one address and drops the sections that are no part of a loaded module.
#include <string>

#include <fmt/format.h>

namespace mips_toolchain {

inline constexpr const char* kCompile =
    "mipsel-linux-gnu-gcc -march=r3000 -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding -fno-builtin";

inline std::string module_linker_script(unsigned base) {
  return fmt::format(R"(SECTIONS {{
  . = 0x{:x};
  .text : {{ *(.text*) }}
  .data : {{ *(.rodata*) *(.data*) *(.sdata*) }}
  .bss : {{ *(.bss*) *(.sbss*) *(COMMON) }}
  /DISCARD/ : {{ *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.mdebug*) }}
}}
)",
                     base);
}

}  // namespace mips_toolchain
