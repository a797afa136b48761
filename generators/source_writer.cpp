#include "generators/source_writer.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace gen {

namespace {

class GenErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gen"; }
  std::string message(int value) const override {
    switch (static_cast<GenError>(value)) {
      case GenError::invalid_utf8:
        return "stream did not contain valid UTF-8";
    }
    return "unknown error";
  }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The temporary name of an output: beside it, so the final move stays on one volume.
fs::path temporary_name(const fs::path& path) { return common::part_path(path); }

// Writes bytes to a fresh temporary file beside path; the caller moves it. The data is not flushed to the
// disk: generated files can be made again, and a flush per file would cost more than the work itself.
std::error_code write_temporary(const fs::path& temp, std::span<const std::uint8_t> bytes) {
  std::error_code ignored;
  fs::remove(temp, ignored);
  auto file = common::File::open(temp, common::File::Mode::create_exclusive);
  if (!file) return file.error();
  if (auto error = file->write_at(0, bytes)) {
    file->close();
    fs::remove(temp, ignored);
    return error;
  }
  file->close();
  return {};
}

}  // namespace

const std::error_category& gen_error_category() {
  static const GenErrorCategory category;
  return category;
}

std::error_code make_error_code(GenError e) { return {static_cast<int>(e), gen_error_category()}; }

std::string io_error_text(const std::error_code& error) {
  if (error.category() == gen_error_category()) return error.message();
  return common::os_error_text(error);
}

std::string path_error_text(const fs::path& path, const std::error_code& error) {
  return fmt::format("{}: {}", common::utf8_lossy(common::path_to_utf8(path)), io_error_text(error));
}

std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path, std::uint64_t max_bytes) {
  auto text = common::read_text_file(path, max_bytes);
  if (!text) return std::unexpected(text.error());
  if (!common::is_valid_utf8(*text)) return std::unexpected(make_error_code(GenError::invalid_utf8));
  return text;
}

bool file_holds_text(const fs::path& path, std::string_view text) {
  // Bytes that are not UTF-8 are no text, whatever the new text holds.
  auto old = common::read_text_file(path);
  if (!old) return false;
  if (old->find('\r') == std::string::npos) return *old == text && common::is_valid_utf8(*old);
  std::string normalised;
  normalised.reserve(old->size());
  for (std::size_t i = 0; i < old->size(); ++i) {
    if ((*old)[i] == '\r' && i + 1 < old->size() && (*old)[i + 1] == '\n') continue;
    normalised.push_back((*old)[i]);
  }
  return normalised == text && common::is_valid_utf8(*old);
}

std::expected<bool, std::error_code> write_if_changed(const fs::path& path, std::string_view text) {
  if (file_holds_text(path, text)) return false;
  if (auto error = replace_file_contents(path, bytes_of(text))) return std::unexpected(error);
  return true;
}

std::error_code replace_file_contents(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temp = temporary_name(path);
  if (auto error = write_temporary(temp, bytes)) return error;
  if (auto error = common::replace_file(temp, path)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return error;
  }
  return {};
}

std::expected<bool, std::error_code> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code status_error;
  if (fs::symlink_status(path, status_error).type() != fs::file_type::not_found && !status_error) return false;
  const fs::path temp = temporary_name(path);
  if (auto error = write_temporary(temp, bytes)) return std::unexpected(error);
  if (auto error = common::rename_no_replace(temp, path)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    // Something appeared under the name meanwhile: it stays, as any existing file does.
    if (error == std::errc::file_exists) return false;
    return std::unexpected(error);
  }
  return true;
}

}  // namespace gen
