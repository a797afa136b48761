#pragma once
// The installation's destination, judged once for both who ask: the setup wizard shows the verdict on the
// folder the player types, and the installer refuses, when it starts, exactly what the wizard refuses.
#include <optional>
#include <string>
#include <string_view>

#include "launcher/install/install_records.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

inline constexpr double least_free_gb = 20.0;

// Whether a folder's text alone passes the destination's rules (its characters, a full path), the file system
// not asked: what a proposed folder must pass.
bool destination_text_ok(std::string_view text);

// The wizard's verdict on a destination (trimmed): "empty" for nothing, for a path that is not a full path, for
// one where a file stands (at the folder or above it) and for a folder this user cannot write; "characters"
// for what the kit's tools cannot take (outside printable ASCII on Windows; control characters and bytes that
// are not UTF-8 elsewhere); "space" below 20 GiB free.
DestinationCheck check_destination(std::string_view path);
DestinationCheck check_destination(std::string_view path, const platform::DiskSpace& space);
// The installer's own look at the destination when it starts (the page may have checked it long before): the
// same judgement as check_destination, so it refuses exactly what the wizard refuses; none when the folder may
// be used, else the text that says why not.
std::optional<std::string> destination_refusal(std::string_view path, const platform::DiskSpace& space);

}  // namespace launcher
