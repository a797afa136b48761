/*
 * Turns the launcher's enums and records into the names and JSON the web interface sees, and reads
 * the two installation argument records back from JSON. Enum numbers become names through tables
 * indexed by value or through switches, and a number outside the range gets a fallback name or
 * null instead of an out-of-bounds read. Both readers first resolve their fields by position
 * through one helper, then convert them one at a time; the first failure ends the read and its
 * text becomes the result. Nothing is remembered between calls.
 */
#include "launcher/core/records.hpp"

#include <array>
#include <set>
#include <span>

namespace launcher {

namespace {

struct ProblemName {
  std::string_view json;
  std::string_view text;
};
// The row index is the numeric value of IsoProblem, so rows must stay in the order of the
// enumerators 0 to 8; swapping two would silently rename both problems. The table's size is also
// the bound that both lookups below test against.
constexpr std::array<ProblemName, 9> problem_names{{{"empty", "Empty"},
                                                    {"not-found", "NotFound"},
                                                    {"unreadable", "Unreadable"},
                                                    {"format", "Format"},
                                                    {"other-game", "OtherGame"},
                                                    {"no-executable", "NoExecutable"},
                                                    {"modified", "Modified"},
                                                    {"other-edition", "OtherEdition"},
                                                    {"chd", "Chd"}}};

}  // namespace

// Indexes the table by the enum's number: modified is 6 and gives "modified". Both none (255) and
// an unassigned number such as 9 lie past the last row and become null.
json::Value iso_problem_json(IsoProblem p) {
  auto n = static_cast<std::size_t>(p);
  if (n >= problem_names.size()) return nullptr;
  return json::Value(problem_names[n].json);
}

std::string iso_problem_text(IsoProblem p) {
  auto n = static_cast<std::size_t>(p);
  if (n >= problem_names.size()) return "None";
  return "Some(" + std::string(problem_names[n].text) + ")";
}

void write_validation_field(json::Object& out, const std::optional<IsoCheck>& check) {
  out.add("validation", check ? iso_check_json(*check) : json::Value(nullptr));
}

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// name. The return after it serves values cast from a number that no enumerator has.
std::string_view optimizer_status_name(OptimizerStatus s) {
  switch (s) {
    case OptimizerStatus::disabled: return "disabled";
    case OptimizerStatus::idle: return "idle";
    case OptimizerStatus::compiling: return "compiling";
    case OptimizerStatus::error: return "error";
  }
  return "disabled";
}

std::string_view profile_stage_name(ProfileStage s) {
  switch (s) {
    case ProfileStage::none: return "none";
    case ProfileStage::building: return "building";
    case ProfileStage::training: return "training";
    case ProfileStage::finishing: return "finishing";
  }
  return "none";
}

void write_activity_field(json::Object& out, const BuildActivity& a) { out.add("activity", to_json(a)); }

namespace {

// Positional like the problem table: wrong_iso is 3 and takes the fourth name. A number of 9 or
// more falls back to the first name, so the result is a listed name for every input.
std::string_view patch_error_kind_name(PatchErrorKind k) {
  static constexpr std::array<std::string_view, 9> names{"patch-unreadable", "not-xdelta", "compressed",
                                                         "wrong-iso",        "damaged",    "space",
                                                         "changes-code",     "cancelled",  "write"};
  auto n = static_cast<std::size_t>(k);
  return n < names.size() ? names[n] : "patch-unreadable";
}

}  // namespace

json::Value patch_error_kind_json(const std::optional<PatchErrorKind>& k) {
  return k ? json::Value(patch_error_kind_name(*k)) : json::Value(nullptr);
}

// A variant of 4 or more takes the last key, so variant 7 gives "errorArranque" just as 3 does.
// The detail text is moved into the result unchanged.
LaunchError launch_error_from(unsigned variant, std::string text) {
  static constexpr std::array<std::string_view, 4> keys{"errorExecutable", "errorElf", "errorElfMismatch",
                                                        "errorArranque"};
  return LaunchError{std::string(keys[variant < keys.size() ? variant : 3]), std::move(text)};
}

// ---- Argument records ----

namespace {

// The fields of one record, read from an object or from an array of its values in key order.
class RecordFields {
 public:
  // Fills the values in the order of `keys`, whichever form came in, so callers index by key
  // position. An array must have exactly as many values as there are keys, while an object may
  // hold more. The type texts serve only the error messages.
  static std::expected<RecordFields, std::string> from(const json::Value& value, std::string_view type,
                                                       std::string_view type_with_count,
                                                       std::span<const std::string_view> keys) {
    RecordFields f;
    if (const json::Array* a = value.if_array()) {
      if (a->size() != keys.size())
        return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected " +
                               std::string(type_with_count));
      for (const json::Value& v : *a) f.values_.push_back(&v);
      return f;
    }
    const json::Object* o = value.if_object();
    if (!o) return std::unexpected(json::invalid_type(value, type));
    // Duplicates are looked for across all members before any key is resolved, so a repeated key
    // is refused even if the record does not use it, and is reported ahead of a missing one.
    std::set<std::string_view> seen;
    for (const json::Member& m : o->members())
      if (!seen.insert(m.key).second) return std::unexpected("duplicate field `" + m.key + "`");
    for (std::string_view key : keys) {
      const json::Value* v = o->find(key);
      if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
      f.values_.push_back(v);
    }
    return f;
  }
  const json::Value& operator[](std::size_t i) const { return *values_[i]; }

 private:
  // Points into the JSON value given to `from` and owns nothing, so that value must outlive this
  // object. Both readers keep it within one call, while their argument is still alive.
  std::vector<const json::Value*> values_;
};

}  // namespace

// The numeric indexes below follow the order of `keys`; reordering the keys means changing them
// too, and it also changes which array position means what.
std::expected<InstallArguments, std::string> read_install_arguments(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> keys{"iso", "destination", "installTools", "vu1MemoryLimitGb"};
  auto f = RecordFields::from(value, "struct InstallArguments", "struct InstallArguments with 4 elements", keys);
  if (!f) return std::unexpected(f.error());
  InstallArguments out;
  auto iso = json::read_string((*f)[0]);
  if (!iso) return std::unexpected(iso.error());
  auto destination = json::read_string((*f)[1]);
  if (!destination) return std::unexpected(destination.error());
  auto tools = json::read_bool((*f)[2]);
  if (!tools) return std::unexpected(tools.error());
  // Read as an 8-bit number, so 255 is the largest limit that can pass; 256 is refused with an
  // error rather than wrapped to 0.
  auto limit = json::read_integer<std::uint8_t>((*f)[3], "u8");
  if (!limit) return std::unexpected(limit.error());
  return InstallArguments{*iso, *destination, *tools, *limit};
}

std::expected<CompleteArguments, std::string> read_complete_arguments(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> keys{"destination", "elf", "executable"};
  auto f = RecordFields::from(value, "struct CompleteArguments", "struct CompleteArguments with 3 elements", keys);
  if (!f) return std::unexpected(f.error());
  CompleteArguments out;
  // All three fields are strings, so one loop reads them and the index picks the target: 0
  // destination, 1 elf, 2 executable.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto s = json::read_string((*f)[i]);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? out.destination : i == 1 ? out.elf : out.executable) = *s;
  }
  return out;
}

}  // namespace launcher
