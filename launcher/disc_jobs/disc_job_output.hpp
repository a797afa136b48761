#pragma once
// What the CHD conversion and the ISO patch share: their progress events, how a written image takes its final
// name, and their done event's payload.
//
// The disc library writes an image under "{output}.part" and moves it to its name only once it is complete and
// verified. A job asks it for "{output}.part" as its output (so the library's own partial file is
// "{output}.part.part"), checks the result with the disc-image check and only then moves it to the output
// name: an image nobody checked never carries the name the installer will be given, whatever happens to the
// process meanwhile.
//
// The two jobs may run at once and may arrive at one output name (Fix.chd, and Fix.xdelta beside Game.iso,
// both give Fix.iso). A job therefore holds the name it chose until it ends, and every choice counts a name
// another running job holds as taken: the second job writes "Fix (2).iso" and never shares the first one's
// temporary files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/records.hpp"
#include "launcher/disc_jobs/disc_check.hpp"

namespace launcher {

inline constexpr double gib_bytes = 1073741824.0;

// A job's progress fractions: capped at 0.99 until the image is accepted, each at least 0.005 above the last
// one sent, the first one always sent; 1.0 once the image is ready.
class JobProgress {
 public:
  JobProgress(const EventSink& emit, std::string_view event) : emit_(emit), event_(event) {}
  // done of total (a total of 0 counts as 1).
  void report(std::uint64_t done, std::uint64_t total);
  void finished() { emit_(event_, json::Value(1.0)); }

 private:
  const EventSink& emit_;
  std::string_view event_;
  double last_ = -1.0;
};

// An output name held by a running job; released when the object is destroyed.
class HeldOutputName {
 public:
  HeldOutputName() = default;
  HeldOutputName(const HeldOutputName&) = delete;
  HeldOutputName& operator=(const HeldOutputName&) = delete;
  HeldOutputName(HeldOutputName&& other) noexcept;
  HeldOutputName& operator=(HeldOutputName&& other) noexcept;
  ~HeldOutputName();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend HeldOutputName hold_free_image_name(const std::filesystem::path&, std::string_view,
                                             const std::function<bool(const std::filesystem::path&)>&);
  void release();
  std::filesystem::path path_;
  std::filesystem::path key_;  // the name as the hold list keeps it; empty when nothing is held
};

// Whether a name is taken for a reason of the caller's own (the job's input, for instance).
using ExtraTaken = std::function<bool(const std::filesystem::path&)>;

// The first of "{base}.iso", "{base} (2).iso", "{base} (3).iso", ... in folder under which nothing exists
// (links are not followed), that no running job holds and that extra_taken, when given, does not refuse.
std::filesystem::path free_image_name(const std::filesystem::path& folder, std::string_view base,
                                      const ExtraTaken& extra_taken = {});
// The same choice, with the name held until the result is destroyed; choosing and holding are one step, so
// two jobs choosing at the same moment get two names.
HeldOutputName hold_free_image_name(const std::filesystem::path& folder, std::string_view base,
                                    const ExtraTaken& extra_taken = {});

// The output the disc library is asked to write.
std::filesystem::path staged_image_path(const std::filesystem::path& output);

// Removes a staged image, unless it is one of the job's inputs (the library refuses such an output, and the
// clean-up must not undo that).
void remove_staged_image(const std::filesystem::path& staged, std::initializer_list<std::filesystem::path> inputs);

struct PromotedImage {
  IsoCheck check;
  std::optional<std::string> move_error;  // the check passed but the image could not take its name
};

// Checks the staged image; an accepted one is moved to the output name (never over a file that appeared there
// meanwhile), a refused one or one that cannot be moved is removed.
PromotedImage promote_checked_image(const std::filesystem::path& staged, const std::filesystem::path& output,
                                    std::initializer_list<std::filesystem::path> inputs,
                                    const DiscReference& reference);

// {ok, path, validation, error, detail}.
json::Value job_done_json(bool ok, const std::string& path, const std::optional<IsoCheck>& validation,
                          json::Value error, const std::string& detail);

// How a job ended, as its done event tells it.
struct DiscJobDone {
  bool ok = false;
  std::string path;
  std::optional<IsoCheck> validation;
  json::Value error;  // the job's error kind as its JSON string; null when it succeeded
  std::string detail;
};

// Success: the accepted image's path as text and the check that accepted it.
DiscJobDone disc_job_succeeded(const std::filesystem::path& image, IsoCheck check);
// Failure of a kind (the job's JSON string for it), with the text the interface shows as its detail.
DiscJobDone disc_job_failed(json::Value kind, std::string detail, std::optional<IsoCheck> validation = std::nullopt);

// Both jobs' threads: runs the body (an exception fails the job with `write_kind` and its text), empties the
// job's slot through `release` and returns the done event's payload, which the job then sends. Never throws.
json::Value run_disc_job(const std::function<void()>& release, const json::Value& write_kind,
                         const std::function<DiscJobDone()>& body);

}  // namespace launcher
