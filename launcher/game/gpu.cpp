/*
 * Reduces the stored setting to a known id or "auto", then expresses that choice both as a
 * registry value per executable and as environment variables for the game process.
 */
#include "launcher/game/gpu.hpp"

namespace launcher {

std::vector<GpuChoice> gpu_choices() {
  return {GpuChoice{"ahorro", "integrated", "", "", "", false},
          GpuChoice{"rendimiento", "dedicated", "", "", "", false}};
}

std::string effective_gpu_choice(std::string_view setting) {
  for (const GpuChoice& c : gpu_choices())
    if (setting == c.id) return c.id;
  return "auto";
}

std::error_code set_gpu_preference(platform::Registry& registry, std::string_view choice, std::string_view executable) {
  std::string name(executable);
  // The path serves as the value's name, so both slash styles must lead to one entry: "C:/g/a.exe"
  // is stored as "C:\g\a.exe".
  for (char& c : name)
    if (c == '/') c = '\\';
  if (choice == "rendimiento" || choice == "ahorro") {
    std::string data = choice == "rendimiento" ? "GpuPreference=2;" : "GpuPreference=1;";
    return registry.set_value(gpu_preferences_key, platform::RegistryValue{name, platform::registry_type::sz,
                                                                           platform::registry_sz_data(data)});
  }
  // "auto" lands here, so a preference set by an earlier start does not linger.
  return registry.delete_value(gpu_preferences_key, name);
}

std::vector<std::pair<std::string, std::string>> gpu_driver_variables(std::string_view choice) {
  if (choice != "rendimiento") return {};
  return {{"DRI_PRIME", "1"}, {"__GLX_VENDOR_LIBRARY_NAME", "nvidia"}, {"__NV_PRIME_RENDER_OFFLOAD", "1"}};
}

}  // namespace launcher
