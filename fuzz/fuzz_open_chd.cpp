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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("chd", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put <= 0) __builtin_trap();
    done += static_cast<std::size_t>(put);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto image = disc::open_chd(path);
  if (image) {
    auto shared = std::make_shared<const disc::ChdImage>(std::move(*image));
    auto reader = disc::new_chd_reader(shared);
    if (reader) {
      std::vector<std::uint8_t> hunk(shared->summary.hunk_bytes);
      const std::uint32_t count = std::min<std::uint32_t>(shared->summary.hunk_count, 16);
      for (std::uint32_t n = 0; n < count; ++n) (void)disc::read_hunk(*reader, n, hunk);
    }
  }
  ::close(fd);
  return 0;
}
