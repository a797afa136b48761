// Feeds arbitrary bytes to the CHD opener and decodes the first hunks of whatever opens. Any input must end in
// an image or an error text, without crashes and without allocations driven by declared sizes alone.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/chd/chd.hpp"
#include "disc/chd/chd_reader.hpp"

namespace {

// One in-memory file for the whole run, truncated and rewritten per input: the opener reads a CHD by path.
struct MemoryFile {
  int fd = ::memfd_create("chd", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  if (file.fd < 0 || ::ftruncate(file.fd, 0) != 0) __builtin_trap();
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
    if (put <= 0) __builtin_trap();
    done += static_cast<std::size_t>(put);
  }
  auto image = disc::open_chd(file.path);
  if (image) {
    auto shared = std::make_shared<const disc::ChdImage>(std::move(*image));
    auto reader = disc::new_chd_reader(shared);
    if (reader) {
      // The hunk codecs have their own target (fuzz_chd_codecs): here a few hunks reach them through the map,
      // the first ones and the last.
      static std::vector<std::uint8_t> hunk;
      hunk.resize(shared->summary.hunk_bytes);
      const std::uint32_t count = shared->summary.hunk_count;
      for (std::uint32_t n = 0; n < std::min<std::uint32_t>(count, 3); ++n) (void)disc::read_hunk(*reader, n, hunk);
      if (count > 3) (void)disc::read_hunk(*reader, count - 1, hunk);
    }
  }
  return 0;
}
