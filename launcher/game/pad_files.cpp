/*
 * Turns the JSON in the pad folder into structs and creates or removes the probe file. Both
 * readers take the same path: load and parse the file under a size cap, let a RecordReader write
 * its fields straight into a local struct, then set the time field from the file's own write time.
 * If parsing or a field fails, the whole struct is dropped, so callers never get a half-filled
 * one.
 */
#include "launcher/game/pad_files.hpp"

#include <chrono>
#include <functional>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// The pad files are small; anything larger is not the game's.
constexpr std::uint64_t max_pad_file_bytes = 4 << 20;

// Reads one record: an object by key, or an array of values in declared order. Each field reader answers
// whether its value was usable; a missing value keeps the field's empty value.
class RecordReader {
 public:
  using Field = std::function<bool(const json::Value&)>;
  // Call order matters, because the array form is matched against it. The key is kept as a view
  // and must outlive the reader; the callers here pass literals.
  RecordReader& field(std::string_view key, Field read) {
    fields_.emplace_back(key, std::move(read));
    return *this;
  }
  bool read(const json::Value& v) const {
    if (const json::Object* o = v.if_object()) {
      for (const auto& [key, read] : fields_)
        if (const json::Value* f = o->find(key); f && !read(*f)) return false;
      return true;
    }
    if (const json::Array* a = v.if_array()) {
      // An array may stop early, leaving the later fields empty, but may not be longer than the
      // field list. With seven fields, [0,"Pad"] fills the first two and eight values are refused.
      if (a->size() > fields_.size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i)
        if (!fields_[i].second((*a)[i])) return false;
      return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string_view, Field>> fields_;
};

template <typename T>
RecordReader::Field integer(T& out) {
  // The closure refers to the target, so it must run while that struct exists; the readers below
  // are built and run in one expression.
  return [&out](const json::Value& v) {
    auto n = v.as_integer<T>();
    if (n) out = *n;
    return n.has_value();
  };
}
RecordReader::Field text(std::string& out) {
  return [&out](const json::Value& v) {
    if (const std::string* s = v.if_string()) out = *s;
    return v.if_string() != nullptr;
  };
}
RecordReader::Field boolean(bool& out) {
  return [&out](const json::Value& v) {
    if (const bool* b = v.if_bool()) out = *b;
    return v.if_bool() != nullptr;
  };
}
template <typename T>
RecordReader::Field array_of(std::vector<T>& out, std::function<bool(const json::Value&, T&)> read) {
  return [&out, read](const json::Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return false;
    out.clear();
    for (const json::Value& e : *a) {
      // A fresh item for each element, so that a key missing from one record does not inherit the
      // value of the record before.
      T item{};
      if (!read(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  };
}
template <typename A, typename B>
bool pair_of(const json::Value& v, std::pair<A, B>& out) {
  const json::Array* a = v.if_array();
  if (!a || a->size() != 2) return false;
  auto first = (*a)[0].as_integer<A>();
  auto second = (*a)[1].as_integer<B>();
  if (!first || !second) return false;
  out = {*first, *second};
  return true;
}

std::optional<json::Value> read_pad_json(const fs::path& path) {
  auto bytes = common::read_text_file(path, max_pad_file_bytes);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(common::utf8_lossy(*bytes), {json::DuplicateKeys::refuse});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::chrono::system_clock::time_point> write_time(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // file_clock may have another epoch than the system clock, so the time is converted before it is
  // compared with now() or counted in Unix seconds.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

std::optional<PadDeviceList> read_pad_devices(const fs::path& path) {
  auto value = read_pad_json(path);
  if (!value) return std::nullopt;
  PadDeviceList list;
  auto device = [](const json::Value& v, PadDevice& d) {
    return RecordReader()
        .field("index", integer(d.index))
        .field("name", text(d.name))
        .field("guid", text(d.guid))
        .field("mapped", boolean(d.mapped))
        .field("buttons", integer(d.buttons))
        .field("hats", integer(d.hats))
        .field("axes", integer(d.axes))
        .read(v);
  };
  // The file's own seenAt still has a slot: a value that is no unsigned integer spoils the file,
  // and the array form may carry it as its sixth element. The number itself is dropped.
  std::uint64_t ignored_seen = 0;
  bool ok = RecordReader()
                .field("schema", integer(list.schema))
                .field("preferred", text(list.preferred))
                .field("choice", text(list.choice))
                .field("active", integer(list.active))
                .field("devices", array_of<PadDevice>(list.devices, device))
                .field("seenAt", integer(ignored_seen))
                .read(*value);
  if (!ok) return std::nullopt;
  list.seenAt = 0;
  if (auto t = write_time(path)) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    // Zero stands for an unreadable write time and for one before 1970, whose negative count would
    // turn into a huge unsigned number.
    list.seenAt = s > 0 ? static_cast<std::uint64_t>(s) : 0;
  }
  return list;
}

std::optional<LiveState> read_pad_live(const fs::path& path) {
  auto value = read_pad_json(path);
  if (!value) return std::nullopt;
  LiveState state;
  auto device = [](const json::Value& v, LiveDevice& d) {
    return RecordReader()
        .field("index", integer(d.index))
        .field("guid", text(d.guid))
        .field("buttons", array_of<std::uint32_t>(d.buttons,
                                                  [](const json::Value& e, std::uint32_t& n) {
                                                    auto got = e.as_integer<std::uint32_t>();
                                                    if (got) n = *got;
                                                    return got.has_value();
                                                  }))
        .field("hats", array_of<std::pair<std::uint32_t, std::uint32_t>>(d.hats, pair_of<std::uint32_t, std::uint32_t>))
        .field("axes", array_of<std::pair<std::uint32_t, std::int32_t>>(d.axes, pair_of<std::uint32_t, std::int32_t>))
        .read(v);
  };
  std::uint64_t ignored_age = 0;
  bool ok = RecordReader()
                .field("schema", integer(state.schema))
                .field("beat", integer(state.beat))
                .field("devices", array_of<LiveDevice>(state.devices, device))
                .field("ageMs", integer(ignored_age))
                .read(*value);
  if (!ok) return std::nullopt;
  state.ageMs = live_age_unknown;
  if (auto t = write_time(path)) {
    auto now = std::chrono::system_clock::now();
    // A write time ahead of the clock, as after the clock is set back, keeps live_age_unknown; the
    // negative difference would otherwise wrap to a huge age.
    if (*t <= now)
      state.ageMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count());
  }
  return state;
}

void set_pad_probe(const fs::path& probe, bool active) {
  std::error_code ec;
  if (active) {
    // A folder that already exists is no error here, so ec is set only when the folder cannot be
    // had, and then no write is tried.
    fs::create_directories(probe.parent_path(), ec);
    if (!ec) (void)common::write_stored_file(probe, std::string_view("1"), probe.parent_path() / "probe.tmp");
  } else {
    // Removing a probe that is not there is no error either.
    fs::remove(probe, ec);
  }
}

}  // namespace launcher
