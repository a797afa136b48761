// Feeds arbitrary words to the vu1n-gen block translator and arbitrary text to its cache reader. Any block must
// end in text or a refusal; every word that decodes to nothing becomes an interpreter call, never a crash; a
// cache is accepted only with rows that describe well-formed blocks under their own keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "generators/hashes.hpp"
#include "generators/vu1/vu1n_gen.hpp"
#include "generators/vu1/vu1n_translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A block: up to 65 pairs of little-endian words.
  std::vector<gen::InstructionPair> pairs;
  for (std::size_t at = 0; at + 8 <= size && pairs.size() < gen::VU1_MAX_BLOCK_PAIRS + 1; at += 8) {
    gen::InstructionPair pair;
    std::memcpy(&pair.lower, data + at, 4);
    std::memcpy(&pair.upper, data + at + 4, 4);
    pairs.push_back(pair);
  }
  std::vector<gen::TailRecord> tails;
  if (auto body = gen::translate_vu1_block(pairs, tails)) {
    if (body->empty() || tails.size() > 1) __builtin_trap();
    for (const auto& tail : tails)
      if (tail.mac_tail.size() > 3 || tail.clip_tail.size() > 3 || tail.mac_masks.size() != tail.mac_tail.size())
        __builtin_trap();
    (void)gen::vu1_loop_variant(pairs, *body, !tails.empty());
  } else if (!tails.empty()) {
    __builtin_trap();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cache = gen::parse_vu1n_cache(text, gen::CONTENT_HASH_BASIS)) {
    for (const auto& [key, record] : cache->blocks)
      if (record.words.size() % 2 || record.words.size() > gen::VU1N_MAX_BLOCK_WORDS ||
          gen::content_hash64_words(record.words) != key || record.head % 8 || record.head >= 16384)
        __builtin_trap();
  }
  return 0;
}
