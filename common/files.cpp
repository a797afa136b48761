#include "common/files.hpp"

#include <fmt/format.h>

namespace common {

std::string path_error_text(std::string_view display, const std::error_code& error) {
  // A system error with a portable meaning is shown by that meaning, so the text is the same on every system
  // ("No such file or directory" rather than a Windows wording).
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) return fmt::format("{}: {}", display, condition.message());
  return fmt::format("{}: {}", display, error.message());
}

namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    return value == static_cast<int>(FileError::not_regular) ? "not a regular file" : "file error";
  }
};

}  // namespace

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

std::string os_error_text(const std::error_code& error) {
  // The launcher's own refusals carry no system error number.
  if (error.category() == file_error_category()) return error.message();
  // A system error with a portable meaning is shown by that meaning, so the text reads the same everywhere.
  const std::error_condition condition = error.default_error_condition();
  const std::string message = condition.category() == std::generic_category() ? condition.message() : error.message();
  return fmt::format("{} (os error {})", message, error.value());
}

fs::path part_path(const fs::path& output) {
  // A path without a final file name (a root, "dir/", "..") gets ".part" as a new last component.
  const fs::path name = output.filename();
  if (name.empty() || name == "." || name == "..") return output / ".part";
  fs::path result = output;
  result += ".part";
  return result;
}

bool same_file(const fs::path& a, const fs::path& b) {
  auto ia = file_identity(a);
  if (!ia) return false;
  auto ib = file_identity(b);
  return ib && *ia == *ib;
}

namespace {

struct Spelling {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Spelling&) const = default;
};

Spelling spelling(std::string_view path) {
  Spelling s;
  s.rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") s.parts.push_back(part);
    i = j + 1;
  }
  return s;
}

}  // namespace

bool same_path_spelling(std::string_view a, std::string_view b) { return spelling(a) == spelling(b); }

bool output_hits_input(const fs::path& output, const fs::path& temp, const fs::path& input,
                       const std::optional<FileIdentity>& input_identity) {
  const std::string in = path_to_utf8(input);
  if (same_path_spelling(path_to_utf8(output), in) || same_path_spelling(path_to_utf8(temp), in)) return true;
  const std::optional<FileIdentity> id = input_identity ? input_identity : file_identity(input);
  if (!id) return false;
  for (const fs::path* name : {&output, &temp}) {
    auto other = file_identity(*name);
    if (other && *other == *id) return true;
  }
  return false;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(*size));
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // The file may grow while it is read; the limit holds for what is actually read.
    if (data.size() + *got > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    data.insert(data.end(), buffer.data(), buffer.data() + *got);
  }
  return data;
}

std::expected<std::string, std::error_code> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::error_code write_file_atomic(const fs::path& final_path, std::span<const std::uint8_t> bytes,
                                  const fs::path& temp_path) {
  auto out = AtomicOutput::create(final_path, temp_path);
  if (!out) return out.error();
  if (auto ec = out->write(bytes)) return ec;
  return out->commit();
}

std::error_code write_file_atomic(const fs::path& final_path, std::string_view text, const fs::path& temp_path) {
  return write_file_atomic(
      final_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      temp_path);
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : final_(std::move(other.final_)), temp_(std::move(other.temp_)), file_(std::move(other.file_)),
      offset_(other.offset_) {
  other.temp_.clear();
}

AtomicOutput& AtomicOutput::operator=(AtomicOutput&& other) noexcept {
  if (this != &other) {
    discard();
    final_ = std::move(other.final_);
    temp_ = std::move(other.temp_);
    file_ = std::move(other.file_);
    offset_ = other.offset_;
    other.temp_.clear();
  }
  return *this;
}

AtomicOutput::~AtomicOutput() { discard(); }

std::expected<AtomicOutput, std::error_code> AtomicOutput::create(const fs::path& final_path,
                                                                  const fs::path& temp_path) {
  auto file = File::open(temp_path, File::Mode::read_write);
  if (!file) return std::unexpected(file.error());
  AtomicOutput out;
  out.final_ = final_path;
  out.temp_ = temp_path;
  out.file_ = std::move(*file);
  return out;
}

std::error_code AtomicOutput::write(std::span<const std::uint8_t> bytes) {
  if (auto ec = write_at(offset_, bytes)) return ec;
  offset_ += bytes.size();
  return {};
}

std::error_code AtomicOutput::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return file_.write_at(offset, bytes);
}

std::error_code AtomicOutput::commit() {
  if (!file_.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto ec = file_.sync()) {
    discard();
    return ec;
  }
  return commit_unsynced();
}

std::error_code AtomicOutput::commit_unsynced() {
  if (!file_.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  file_.close();
  if (auto ec = replace_file(temp_, final_)) {
    discard();
    return ec;
  }
  temp_.clear();
  return {};
}

std::error_code AtomicOutput::commit_unsynced_keep_on_failure() {
  if (!file_.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  file_.close();
  std::error_code ec = replace_file(temp_, final_);
  temp_.clear();
  return ec;
}

void AtomicOutput::discard() {
  file_.close();
  if (!temp_.empty()) {
    std::error_code ignored;
    fs::remove(temp_, ignored);
    temp_.clear();
  }
}

}  // namespace common

namespace common {
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
std::string path_to_utf8(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}
}  // namespace common
