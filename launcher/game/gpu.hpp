#pragma once
// The graphics preference of the game: two fixed choices (power saving, performance) that the player picks
// between, kept per executable in the registry under the value the system's graphics settings read, and on
// this platform also handed to the game as the driver variables that pick the discrete adapter.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/core/records.hpp"
#include "platform/registry.hpp"

namespace launcher {

inline constexpr std::string_view gpu_preferences_key =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\DirectX\\UserGpuPreferences";

std::vector<GpuChoice> gpu_choices();
// The gpu setting as the start uses it: "auto" unless it is exactly one of the choices' ids.
std::string effective_gpu_choice(std::string_view setting);
// Sets (ahorro, rendimiento) or deletes (anything else) the executable's value; the first failure.
std::error_code set_gpu_preference(platform::Registry& registry, std::string_view choice, std::string_view executable);
// The variables Mesa and the NVIDIA driver read to run a program on the discrete adapter: set for
// "rendimiento", none for the other choices (the default adapter is the power-saving one).
std::vector<std::pair<std::string, std::string>> gpu_driver_variables(std::string_view choice);

}  // namespace launcher
