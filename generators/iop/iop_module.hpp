#pragma once
// Translation of one IOP module (the words of its relocated text) into C++ for the native runtime.
//
// The module is cut into chunks of 2048 bytes (512 words). Each chunk is one function of straight-line code
// with a `switch` on the program counter, so execution can enter at any word; branches and jumps are laid out
// with their delay slots; words at which control goes back to the runtime (import stubs, and functions the
// overrides list names) become stop words. The entry function picks the chunk for the current pc and runs
// chunks until the budget is spent, a stop word is reached, or pc leaves the module. A module of up to 8 chunks
// is one file; a larger one is a main file and part files of up to 8 chunks each.
//
// Compilers take such functions slowly when every word is a place where control may arrive in any state, so
// the code is specialised to the ways into each word: a word carries a label only where execution is likely to
// come from outside the straight-line code before it (chunk starts, branch targets, return addresses, stop
// words, code addresses the module holds), and a word commits a waiting load only where the code before it
// can have left one (after a load). The chunk's dispatch enters a labelled word only in a state its code
// takes; any other entry runs the word on its own through generated helper functions (iopnStep, iopnDecide)
// that compute what the word's own text computes, and dispatches again, so every word is still a valid entry.
//
// Translation never fails and keeps no state: equal input gives equal text. A module of no words gives a chunk
// table that does not compile; callers leave such modules out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generators/iop/irx_overrides.hpp"

namespace gen {

inline constexpr std::size_t IOP_CHUNK_WORDS = 512;
inline constexpr std::size_t IOP_CHUNK_BYTES = IOP_CHUNK_WORDS * 4;
inline constexpr std::size_t IOP_CHUNKS_PER_FILE = 8;

struct GeneratedIopModule {
  std::string entry_function;           // "iopn_" followed by the module name
  std::string main_file;                // text, LF line ends, ending with one LF
  std::vector<std::string> part_files;  // empty when the module fits one file
};

// module_name is "{ident}_{base in hex}"; its ident (the name without its last "_" part) selects the overrides.
GeneratedIopModule generate_iop_module(std::string_view module_name, std::uint32_t base,
                                       std::span<const std::uint32_t> words, const IrxOverrides& overrides);

}  // namespace gen
