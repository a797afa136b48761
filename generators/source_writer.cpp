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
      case GenError::invalid_utf8: return "stream did not contain valid UTF-8";
    }
    return "unknown error";
  }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The temporary name of an output: beside it, so the final move stays on one volume.
fs::path temporary_name(const fs::path& path) { return common::part_path(path); }

// Writes bytes to a fresh temporary file beside path through the shared writer (which refuses an output that
// is not a regular file and removes nothing it did not create). The data is not flushed to the disk:
// generated files can be made again, and a flush per file would cost more than the work itself.
std::expected<common::AtomicOutput, common::PathError> write_temporary(const fs::path& path,
                                                                       std::span<const std::uint8_t> bytes) {
  auto out = common::AtomicOutput::create(path, temporary_name(path));
  if (!out) return std::unexpected(out.error());
  if (auto error = out->write(bytes)) return std::unexpected(common::PathError{error, out->temp_path()});
  return out;
}

const std::error_category& gen_error_category() {
  static const GenErrorCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(GenError e) { return {static_cast<int>(e), gen_error_category()}; }

std::string io_error_text(const std::error_code& error) {
  if (error.category() == gen_error_category()) return error.message();
  return common::os_error_text(error);
}

std::string path_error_text(const fs::path& path, const std::error_code& error) {
  return fmt::format("{}: {}", common::path_text(path), io_error_text(error));
}

std::string path_error_text(const common::PathError& error) { return path_error_text(error.path, error); }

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

std::expected<bool, common::PathError> write_if_changed(const fs::path& path, std::string_view text) {
  if (file_holds_text(path, text)) return false;
  if (auto error = replace_file_contents(path, bytes_of(text))) return std::unexpected(error);
  return true;
}

common::PathError replace_file_contents(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto out = write_temporary(path, bytes);
  if (!out) return out.error();
  if (auto error = out->commit_unsynced()) return {error, path};
  return {};
}

std::expected<bool, common::PathError> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (common::path_exists(path, common::Links::not_followed)) return false;
  auto out = write_temporary(path, bytes);
  if (!out) return std::unexpected(out.error());
  if (auto error = out->commit_unsynced_no_replace()) {
    // Something appeared under the name meanwhile: it stays, as any existing file does.
    if (error == std::errc::file_exists) return false;
    return std::unexpected(common::PathError{error, path});
  }
  return true;
}

namespace {

std::optional<std::string> hit_text(const fs::path& output, std::span<const fs::path> inputs, bool output_itself) {
  // The output and its temporary name are guarded apart, so that the text can say which of them hits.
  const fs::path temp = temporary_name(output);
  common::OutputGuard output_guard, temp_guard;
  if (output_itself) output_guard.add(output, output);
  temp_guard.add(temp, temp);
  for (const fs::path& input : inputs) {
    if (output_guard.hit(input))
      return fmt::format("{}: is also the input {}", common::path_text(output), common::path_text(input));
    if (temp_guard.hit(input))
      return fmt::format("{}: its temporary name {} is the input {}", common::path_text(output),
                         common::path_text(temp), common::path_text(input));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> output_over_input(const fs::path& output, std::span<const fs::path> inputs) {
  return hit_text(output, inputs, true);
}

std::optional<std::string> temporary_over_input(const fs::path& output, std::span<const fs::path> inputs) {
  return hit_text(output, inputs, false);
}

}  // namespace gen
