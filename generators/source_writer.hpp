#pragma once
// Writing what the generators produce, and the one form in which their failed file operations are reported.
//
// write_if_changed leaves a file alone when it already holds the text (line ends CR LF counted as LF), so a
// build that compiles the generated sources recompiles only what really changed. Every write goes to a
// temporary name beside the file (its name with ".part" added) and is then moved over it, so a failed or
// interrupted write never leaves a half-written file under the final name; only a regular file is ever
// replaced (common::AtomicOutput).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"

namespace gen {

namespace fs = std::filesystem;

// Errors of the generators that do not come from the system.
enum class GenError {
  invalid_utf8 = 1,  // "stream did not contain valid UTF-8"
};
std::error_code make_error_code(GenError e);

// The system's message followed by " (os error N)"; errors that do not come from the system carry their own
// text alone.
std::string io_error_text(const std::error_code& error);

// "{path}: {io_error_text}", the path in its display form (invalid sequences replaced).
std::string path_error_text(const fs::path& path, const std::error_code& error);
// The same for an error that carries the path it concerns (an output or its temporary name).
std::string path_error_text(const common::PathError& error);

// Reads a whole file as UTF-8 text; GenError::invalid_utf8 when it is not, errc::file_too_large (before
// reading) when it is larger than max_bytes.
std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);

// True when the file at path reads as UTF-8 text equal to text once its CR LF are read as LF. A file that
// cannot be read holds nothing.
bool file_holds_text(const fs::path& path, std::string_view text);

// Writes text to path unless the file already holds it: true when written, false when it was left untouched.
// Folders are not created. The text is written as given (LF line ends stay LF).
std::expected<bool, common::PathError> write_if_changed(const fs::path& path, std::string_view text);

// Writes bytes as a new file at path: true when written, false (and nothing written) when something already
// exists there. The bytes appear under the final name only when complete.
std::expected<bool, common::PathError> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes);

// Writes bytes to path, replacing what is there, through a temporary name.
common::PathError replace_file_contents(const fs::path& path, std::span<const std::uint8_t> bytes);

// The guard of the generator commands, before anything is written: a refusal text when writing output through
// its temporary name would overwrite or replace one of the inputs (whatever they are: an ELF, a manifest, a
// captures folder, a heads or overrides list, a cache), by common::output_hits_input; else none. The text is
// "{output}: is also the input {input}", or "{output}: its temporary name {temp} is the input {input}".
std::optional<std::string> output_over_input(const fs::path& output, std::span<const fs::path> inputs);
// As output_over_input for an output that may rewrite an input it has read whole (a manifest extended in
// place): only its temporary name is checked.
std::optional<std::string> temporary_over_input(const fs::path& output, std::span<const fs::path> inputs);

}  // namespace gen

template <>
struct std::is_error_code_enum<gen::GenError> : std::true_type {};
