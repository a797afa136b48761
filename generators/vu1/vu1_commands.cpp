// The vu1-manifest sub-commands: apply (rebuild the images into files), verify (compare rebuilt images with
// captures) and extend (grow the manifest with captures); and vu1n-gen's sub-command over its run.
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "generators/command_output.hpp"
#include "generators/hashes.hpp"
#include "generators/source_writer.hpp"
#include "generators/vu1/vu1_commands.hpp"
#include "generators/vu1/vu1_extend.hpp"
#include "generators/vu1/vu1_manifest.hpp"
#include "generators/vu1/vu1n_gen.hpp"

namespace gen {

namespace {

// Silent for zero. The text goes to standard error, which leaves the one-line summary alone on
// standard output.
void report_discarded(std::size_t invalid) {
  if (invalid > 0)
    write_line(stderr, fmt::format("{}{} images discarded: their pieces do not match this ELF", MANIFEST_TAG, invalid));
}

// The return after the switch covers a value outside the enumerators; the switch has no default.
std::string_view identity_word(ElfIdentityState state) {
  switch (state) {
    case ElfIdentityState::none: return "no data";
    case ElfIdentityState::differs: return "different";
    case ElfIdentityState::matches: return "matches";
  }
  return "no data";
}

// The manifest's pieces are offsets into the ELF and hold no bytes of it, so both travel together.
struct ElfAndManifest {
  std::vector<std::uint8_t> elf;
  Vu1Manifest manifest;
};

// The first steps of every vu1-manifest command: the whole ELF, then the manifest read against it.
std::expected<ElfAndManifest, std::string> read_elf_and_manifest(const fs::path& elf_path,
                                                                 const fs::path& manifest_path) {
  // The ELF has to come first: parsing the manifest hashes it to settle the identity state. Either
  // failure comes back as finished message text.
  auto elf = read_elf_file(elf_path);
  if (!elf) return std::unexpected(std::move(elf.error()));
  auto manifest = parse_vu1_manifest(manifest_path, *elf);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ElfAndManifest{std::move(*elf), std::move(*manifest)};
}

}  // namespace

// Writes each valid image to a file named after the hash of its bytes. Invalid images are counted
// on standard error and skipped. An output that would fall on one of the two inputs, or a failed
// write, ends the command at once, and files written up to then stay.
common::CommandOutcome vu1_manifest_apply(const fs::path& elf_path, const fs::path& manifest_path,
                                          const fs::path& out_dir) {
  const auto input = read_elf_and_manifest(elf_path, manifest_path);
  if (!input) return manifest_error(input.error());
  const auto& [elf, manifest] = *input;
  // A different ELF is no error here, because each piece is still checked by its own digest and
  // images made wholly of matching pieces can be rebuilt.
  if (manifest.identity == ElfIdentityState::differs)
    write_line(stderr,
               fmt::format("{}this ELF is not the one the manifest describes; only the matching pieces are used",
                           MANIFEST_TAG));

  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) return manifest_error(path_error_text(out_dir, error));

  // Computed once and used by both loops, since each check hashes the piece's bytes.
  const auto valid = vu1_piece_validity(elf, manifest.pieces);
  std::size_t invalid = 0;
  for (const auto& image : manifest.images) invalid += !vu1_image_valid(image, manifest.pieces, valid);
  report_discarded(invalid);

  const fs::path inputs[] = {elf_path, manifest_path};
  std::size_t written = 0, existed = 0;
  for (const auto& image : manifest.images) {
    if (!vu1_image_valid(image, manifest.pieces, valid)) continue;
    const auto bytes = build_vu1_image(image, manifest.pieces, elf);
    // Equal images share one path, because the name depends on the content alone.
    const fs::path path = out_dir / fmt::format("vu1_{}.bin", content_hash_name(content_hash64(bytes)));
    if (auto refusal = output_over_input(path, inputs)) return manifest_error(*refusal);
    const auto outcome = write_new_file(path, bytes);
    if (!outcome) return manifest_error(path_error_text(outcome.error()));
    // The outcome's value tells a file written now from one that was already there; both count as
    // success.
    ++(*outcome ? written : existed);
  }
  write_line(stdout, fmt::format("images written: {}; already existed: {}; described in the manifest: {}", written,
                                 existed, manifest.images.size()));
  // Fails when no image could be rebuilt. With five images of which two are invalid, the sum is 3
  // and the exit code 0.
  return common::exit_code(written + existed == 0 ? 1 : 0);
}

// Rebuilds the manifest's images in memory and looks up each capture among them by content. It
// writes no files, and its exit code is 0 when every capture was reproduced. An ELF of another
// identity is reported in the summary and does not stop the run.
common::CommandOutcome vu1_manifest_verify(const fs::path& elf_path, const fs::path& manifest_path,
                                           const fs::path& captures_dir) {
  const auto input = read_elf_and_manifest(elf_path, manifest_path);
  if (!input) return manifest_error(input.error());
  const auto& [elf, manifest] = *input;
  const auto images = vu1_manifest_images_by_hash(elf, manifest);
  report_discarded(images.invalid);

  // The map points into images.images, which must stay unchanged while the map is used. Images
  // with equal content collapse into the first one.
  std::unordered_map<std::string, const Vu1Image*> by_name;
  for (const auto& image : images.images) by_name.try_emplace(image.name, &image.bytes);

  std::size_t identical = 0;
  std::unordered_set<std::string> reproduced;
  const auto captures = for_each_vu1_capture(captures_dir, [&](const fs::path&, std::span<const std::uint8_t> bytes) {
    const std::string name = content_hash_name(content_hash64(bytes));
    const auto found = by_name.find(name);
    // The hash finds the candidate and the byte comparison decides. Both sides are VU1_IMAGE_BYTES
    // long, so comparing without an end for the second range stays in bounds.
    if (found == by_name.end() || !std::equal(bytes.begin(), bytes.end(), found->second->begin())) return;
    // This counts captures, while the set counts distinct images. Three captures equal to one
    // image, with four images in the map, give identical 3 and extra 3.
    ++identical;
    reproduced.insert(name);
  });
  if (!captures) return manifest_error(captures.error());

  // The manifest images that no capture reproduced; several captures equal to one image count it once.
  const std::size_t extra = by_name.size() - reproduced.size();
  // An empty folder divides by 1 and shows 0.0 %; the exit code is then 0, as 0 of 0 captures were
  // reproduced.
  const double percentage = static_cast<double>(identical) * 100.0 / static_cast<double>(*captures ? *captures : 1);
  write_line(stdout, fmt::format("ELF identity: {}; captures: {}; rebuilt identical: {} ({:.1f} %); extra in the "
                                 "manifest: {}",
                                 identity_word(manifest.identity), *captures, identical, percentage, extra));
  return common::exit_code(identical == *captures ? 0 : 1);
}

// Checks everything that can refuse the run before OUT is replaced: the identity, the existing
// images, and the output against the inputs. The captures are gathered in memory first, then the
// new manifest text is built whole and put in place in one call.
common::CommandOutcome vu1_manifest_extend(const fs::path& elf_path, const fs::path& manifest_path,
                                           const fs::path& captures_dir, const fs::path& out) {
  const auto input = read_elf_and_manifest(elf_path, manifest_path);
  if (!input) return manifest_error(input.error());
  const auto& [elf, manifest] = *input;
  if (manifest.identity == ElfIdentityState::differs)
    return manifest_error("refusing to extend: this ELF does not match the manifest identity");
  {
    // The inner scope frees the rebuilt images, 16 KiB each, before the captures are loaded.
    const auto images = vu1_manifest_images_by_hash(elf, manifest);
    if (images.invalid > 0)
      return manifest_error(fmt::format("refusing to extend: {} existing images are invalid", images.invalid));
  }
  // A link named as OUT is written through, so the manifest it points to is the one replaced.
  std::error_code link_error;
  // Stays as OUT itself when it is no link or when the link cannot be resolved.
  fs::path written = out;
  if (common::entry_kind(out) == common::EntryKind::link) {
    const fs::path target = fs::weakly_canonical(out, link_error);
    if (!link_error) written = target;
  }
  // OUT may be the manifest itself (it has been read whole), but never the ELF the pieces point into nor a
  // capture, and its temporary name may be no input at all.
  if (common::output_hits_input(written, written, elf_path))
    return manifest_error(fmt::format("refusing to extend: {} is the ELF itself", common::path_to_utf8(out)));
  const fs::path other_inputs[] = {elf_path, captures_dir};
  if (auto refusal = output_over_input(written, other_inputs)) return manifest_error(*refusal);
  if (auto refusal = temporary_over_input(written, std::span(&manifest_path, 1))) return manifest_error(*refusal);
  common::OutputGuard guard;
  // Both the final path and its temporary name are guarded, as either one could fall on a capture.
  guard.add(written, common::part_path(written));
  std::optional<std::string> capture_refusal;

  // Captures of equal content are kept once: memory grows with the distinct images, not with the folder.
  std::vector<Vu1Image> captures;
  std::unordered_set<std::uint64_t> seen;
  const auto walked =
      for_each_vu1_capture(captures_dir, [&](const fs::path& path, std::span<const std::uint8_t> bytes) {
        // The visitor returns nothing and so cannot stop the walk: the first refusal is kept and
        // returned afterwards. The full check, which makes the message, runs only for a path the
        // guard hits.
        if (!capture_refusal && guard.hit(path)) capture_refusal = output_over_input(written, std::span(&path, 1));
        if (seen.insert(content_hash64(bytes)).second) captures.emplace_back(bytes.begin(), bytes.end());
      });
  if (!walked) return manifest_error(walked.error());
  if (capture_refusal) return manifest_error(*capture_refusal);

  const auto result = extend_vu1_manifest(elf, manifest, captures);
  // The identity is taken from this ELF, so a manifest that had no E line gains one.
  const std::string text = format_vu1_manifest(vu1_elf_identity(elf), result.pieces, result.images);

  const fs::path parent = written.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return manifest_error(path_error_text(parent, error));
  }
  if (auto failed =
          replace_file_contents(written, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    return manifest_error(path_error_text(failed));

  write_line(stdout, fmt::format("captures not already covered: {}; rebuilt from ELF: {}; duplicate pieces removed: "
                                 "{}; manifest pieces: {}",
                                 result.not_covered, result.rebuilt, result.duplicates_removed, result.pieces.size()));
  // Exit 1 means that nothing was added or merged; the file has been rewritten even then.
  return common::exit_code(result.rebuilt == 0 && result.duplicates_removed == 0 ? 1 : 0);
}

// Passes the generator's error on as the command's error text, or prints its summary and exits
// with 0.
common::CommandOutcome vu1n_gen_command(const Vu1nGenOptions& options) {
  auto summary = vu1n_gen(options);
  if (!summary) return common::error_text(std::move(summary.error()));
  write_line(stdout, *summary);
  return common::exit_code(0);
}

}  // namespace gen
