#include "common/files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/text.hpp"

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

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

// Defined below, beside its category.
const std::error_category& output_error_category();

}  // namespace

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

std::string os_error_text(const std::error_code& error) {
  // The shared writer's and the reader's own refusals carry no system error number.
  if (error.category() == file_error_category() || error.category() == output_error_category()) return error.message();
  // A system error with a portable meaning is shown by that meaning, so the text reads the same everywhere.
  const std::error_condition condition = error.default_error_condition();
  const std::string message = condition.category() == std::generic_category() ? condition.message() : error.message();
  return fmt::format("{} (os error {})", message, error.value());
}

namespace {

fs::file_status status_of(const fs::path& path, Links links, std::error_code& ec) {
  return links == Links::followed ? fs::status(path, ec) : fs::symlink_status(path, ec);
}

}  // namespace

bool path_exists(const fs::path& path, Links links) {
  std::error_code ec;
  const fs::file_status status = status_of(path, links, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_regular_file(const fs::path& path, Links links) {
  std::error_code ec;
  return fs::is_regular_file(status_of(path, links, ec));
}

bool is_directory(const fs::path& path, Links links) {
  std::error_code ec;
  return fs::is_directory(status_of(path, links, ec));
}

std::error_code errno_error() { return std::error_code(errno, std::generic_category()); }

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

void OutputGuard::add(const fs::path& output, const fs::path& temp) {
  for (const fs::path* name : {&output, &temp}) {
    Name n{output, path_to_utf8(*name), file_identity(*name)};
    any_identity_ = any_identity_ || n.identity.has_value();
    names_.push_back(std::move(n));
  }
}

const fs::path* OutputGuard::hit(const fs::path& input, const std::optional<FileIdentity>& input_identity) const {
  const std::string in = path_to_utf8(input);
  for (const Name& n : names_)
    if (same_path_spelling(n.spelt, in)) return &n.output;
  // Names that do not exist yet replace nothing by identity; the input is not even looked at then.
  if (!any_identity_) return nullptr;
  const std::optional<FileIdentity> id = input_identity ? input_identity : file_identity(input);
  if (!id) return nullptr;
  for (const Name& n : names_)
    if (n.identity == id) return &n.output;
  return nullptr;
}

bool output_hits_input(const fs::path& output, const fs::path& temp, const fs::path& input,
                       const std::optional<FileIdentity>& input_identity) {
  OutputGuard guard;
  guard.add(output, temp);
  return guard.hit(input, input_identity) != nullptr;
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

namespace {

class OutputErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "output"; }
  std::string message(int value) const override {
    switch (static_cast<OutputError>(value)) {
      case OutputError::not_a_regular_file:
        return "exists and is not a regular file (a folder, a link, a device or a pipe), so it is not replaced";
      case OutputError::temporary_in_the_way:
        return "exists and is neither a file nor a link (a folder, a device or a pipe), so it is not removed to "
               "make room for the temporary file";
      case OutputError::temporary_in_use:
        return "is the temporary file of another run that is still writing it, so it is not removed";
      case OutputError::temporary_replaced:
        return "its temporary file was moved or replaced by another program while it was written, so nothing "
               "was published";
    }
    return "unknown error";
  }
};

// Refuses a final name that exists as anything but a regular file. A name that cannot be looked at is left to
// the operation itself, which reports what is wrong with it.
std::error_code check_replaceable(const fs::path& final_path, FinalLink links) {
  auto kind = entry_kind(final_path);
  if (!kind || *kind == EntryKind::missing || *kind == EntryKind::regular) return {};
  if (*kind == EntryKind::link && links == FinalLink::followed) return {};
  return OutputError::not_a_regular_file;
}

// Where a stored file kept through a link is really written: the regular file the link leads to (the whole
// chain followed) and a temporary beside it, or none when the name is no link to a regular file.
struct LinkedOutput {
  fs::path final_path, temp_path;
};
std::optional<LinkedOutput> written_through(const fs::path& final_path, const fs::path& temp_path) {
  auto kind = entry_kind(final_path);
  if (!kind || *kind != EntryKind::link) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(final_path, ec);
  if (ec || !is_regular_file(target, Links::not_followed)) return std::nullopt;
  // "settings.json.tmp" for a link "settings.json" to "mine.json" becomes "mine.json.tmp": each file its own
  // temporary, whatever the links that lead to it are called.
  const fs::path::string_type link_name = final_path.filename().native();
  fs::path::string_type temp_name = temp_path.filename().native();
  if (temp_name.size() > link_name.size() && temp_name.starts_with(link_name))
    temp_name = target.filename().native() + temp_name.substr(link_name.size());
  return LinkedOutput{target, target.parent_path() / temp_name};
}

const std::error_category& output_error_category() {
  static const OutputErrorCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(OutputError e) { return {static_cast<int>(e), output_error_category()}; }

std::error_code append_to_file(const fs::path& path, std::string_view text) {
  auto file = open_append_file(path);
  if (!file) return file.error();
  return file->append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::error_code> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

PathError write_file_atomic(const fs::path& final_path, std::span<const std::uint8_t> bytes, const fs::path& temp_path,
                            FinalLink links) {
  auto out = AtomicOutput::create(final_path, temp_path, links);
  if (!out) return out.error();
  if (auto ec = out->write(bytes)) return {ec, out->temp_path()};
  const fs::path written = out->final_path();
  if (auto ec = out->commit()) return {ec, written};
  return {};
}

PathError write_file_atomic(const fs::path& final_path, std::string_view text, const fs::path& temp_path,
                            FinalLink links) {
  return write_file_atomic(
      final_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      temp_path, links);
}

PathError write_stored_file(const fs::path& final_path, std::span<const std::uint8_t> bytes,
                            const fs::path& temp_path) {
  return write_file_atomic(final_path, bytes, temp_path, FinalLink::followed);
}

PathError write_stored_file(const fs::path& final_path, std::string_view text, const fs::path& temp_path) {
  return write_file_atomic(final_path, text, temp_path, FinalLink::followed);
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : final_(std::move(other.final_)),
      temp_(std::move(other.temp_)),
      links_(other.links_),
      file_(std::move(other.file_)),
      identity_(other.identity_),
      offset_(other.offset_) {
  other.temp_.clear();
}

AtomicOutput& AtomicOutput::operator=(AtomicOutput&& other) noexcept {
  if (this != &other) {
    discard();
    final_ = std::move(other.final_);
    temp_ = std::move(other.temp_);
    links_ = other.links_;
    file_ = std::move(other.file_);
    identity_ = other.identity_;
    offset_ = other.offset_;
    other.temp_.clear();
  }
  return *this;
}

AtomicOutput::~AtomicOutput() { discard(); }

std::expected<AtomicOutput, PathError> AtomicOutput::create(const fs::path& final_path, const fs::path& temp_path,
                                                            FinalLink links) {
  if (links == FinalLink::followed)
    if (auto linked = written_through(final_path, temp_path)) {
      // The link itself is never a leftover to make room for the temporary file.
      if (entry_identity(linked->temp_path) == entry_identity(final_path))
        return std::unexpected(PathError{OutputError::temporary_in_the_way, linked->temp_path});
      return create(linked->final_path, linked->temp_path, FinalLink::followed);
    }
  // Refused before any work is done, so a long job does not end on a name it could never publish.
  if (auto ec = check_replaceable(final_path, links)) return std::unexpected(PathError{ec, final_path});
  // A leftover of an earlier run that was killed is a file nobody holds (or, made by someone else, a link): it
  // goes, so the new file is created fresh and no write can reach through a link. A file another output holds
  // is that output's, and anything else is not ours to remove either.
  if (auto kind = entry_kind(temp_path); kind && *kind != EntryKind::missing) {
    if (*kind == EntryKind::other) return std::unexpected(PathError{OutputError::temporary_in_the_way, temp_path});
    std::optional<File> leftover;
    if (*kind == EntryKind::regular)
      if (auto opened = open_regular_file(temp_path)) {
        if (!opened->try_hold() || opened->identity() != entry_identity(temp_path))
          return std::unexpected(PathError{OutputError::temporary_in_use, temp_path});
        leftover = std::move(*opened);  // held while its name is removed
      }
    if (auto ec = remove_entry(temp_path)) return std::unexpected(PathError{ec, temp_path});
  }
  auto file = File::open(temp_path, File::Mode::create_exclusive);
  if (!file) return std::unexpected(PathError{file.error(), temp_path});
  // Held from its creation on; another output can only take the name between the creation and the hold, and
  // then this one finds its file replaced and publishes nothing.
  (void)file->try_hold();
  auto identity = file->identity();
  if (!identity) {
    file->close();
    (void)remove_entry(temp_path);
    return std::unexpected(PathError{std::make_error_code(std::errc::io_error), temp_path});
  }
  AtomicOutput out;
  out.final_ = final_path;
  out.temp_ = temp_path;
  out.links_ = links;
  out.file_ = std::move(*file);
  out.identity_ = *identity;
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
  return publish(Publish::replace, false);
}

std::error_code AtomicOutput::commit_unsynced() { return publish(Publish::replace, false); }

std::error_code AtomicOutput::commit_unsynced_keep_on_failure() { return publish(Publish::replace, true); }

std::error_code AtomicOutput::commit_unsynced_no_replace() { return publish(Publish::no_replace, false); }

std::error_code AtomicOutput::publish(Publish how, bool keep_on_failure) {
  if (!file_.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  // Only the file this output wrote is published: a temporary name that now leads elsewhere is left alone.
  // The test is made while the file is still open, so its identity cannot have passed to another file.
  // The file stays open, and so held, until it is moved: no other output can take its name meanwhile.
  const bool still_ours = entry_identity(temp_) == identity_;
  if (!still_ours) {
    file_.close();
    temp_.clear();
    return OutputError::temporary_replaced;
  }
  std::error_code ec = how == Publish::replace ? replace_file(temp_, final_, links_) : rename_no_replace(temp_, final_);
  file_.close();
  if (!ec) {
    temp_.clear();
    return {};
  }
  if (keep_on_failure)
    temp_.clear();
  else
    discard();
  return ec;
}

void AtomicOutput::discard() {
  if (temp_.empty()) {
    file_.close();
    return;
  }
  // The temporary name is removed only while it still leads to the file this output created.
  const bool ours = entry_identity(temp_) == identity_;
  if (ours) (void)remove_entry(temp_);
  file_.close();
  temp_.clear();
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
std::string path_text(const fs::path& path) { return utf8_lossy(path_to_utf8(path)); }
}  // namespace common
