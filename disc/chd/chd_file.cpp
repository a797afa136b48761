#include "disc/chd/chd_file.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/files.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <utility>

namespace disc {

ChdFile::ChdFile(ChdFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

ChdFile& ChdFile::operator=(ChdFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ChdFile::~ChdFile() { close(); }

#ifdef _WIN32

std::expected<ChdFile, std::error_code> ChdFile::open(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A folder cannot be opened as a file ("access denied"); say what it is, as other systems do.
    std::error_code ignored;
    if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ignored))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(common::windows_error(code));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    auto ec = common::windows_error(::GetLastError());
    ::CloseHandle(h);
    return std::unexpected(ec);
  }
  ChdFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

bool ChdFile::read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (handle_ == -1) return false;
  if (offset > size_ || bytes.size() > size_ - offset) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    OVERLAPPED ov{};
    std::uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, bytes.data() + done, chunk, &got, &ov) || got == 0) return false;
    done += got;
  }
  return true;
}

void ChdFile::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

#else

std::expected<ChdFile, std::error_code> ChdFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  ChdFile file;
  file.handle_ = fd;
  file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return file;
}

bool ChdFile::read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (handle_ < 0) return false;
  if (offset > size_ || bytes.size() > size_ - offset) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void ChdFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

#endif

}  // namespace disc
