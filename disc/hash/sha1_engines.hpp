#pragma once
// The SHA-1 block compression routines behind `sha1_update`. The library picks the fastest one the processor
// has on first use; tests and benchmarks name one explicitly to compare them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "disc/hash/sha1.hpp"

namespace disc {

enum class Sha1Engine {
  portable,  // plain C++, every processor
  x86_sha,   // the x86 SHA extensions (SHA-NI)
};

// True when this build has the engine and the processor runs it.
bool sha1_engine_available(Sha1Engine engine);
// The engine that `sha1_update` uses.
Sha1Engine sha1_default_engine();
// `sha1_update` with a named engine; the engine must be available.
void sha1_update_with(Sha1Engine engine, Sha1& state, std::span<const std::uint8_t> bytes);
Sha1Digest sha1_finish_with(Sha1Engine engine, Sha1& state);

}  // namespace disc
