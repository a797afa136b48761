#include "generators/vu1/vu1n_gen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

#include "common/cpu.hpp"
#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/hashes.hpp"
#include "generators/generator_inputs.hpp"
#include "generators/source_writer.hpp"
#include "generators/vu1/vu1_commands.hpp"

namespace gen {

namespace {

constexpr std::uint32_t IMAGE_BYTES = 16384;
constexpr std::uint32_t HEAD_MASK = 0x3FF8;
// Reader threads beyond this only queue on the disk.
constexpr std::size_t MAX_READER_THREADS = 16;
// Blocks handed to a translator thread at a time: enough to amortise the shared counter.
constexpr std::size_t TRANSLATE_BATCH = 64;

unsigned __int128 nanoseconds_since_1970(fs::file_time_type time) {
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(time).time_since_epoch())
          .count();
  return since < 0 ? 0 : static_cast<unsigned __int128>(since);
}

std::string u128_decimal(unsigned __int128 value) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(std::reverse_iterator(digits + n), std::reverse_iterator(digits));
}

std::optional<unsigned __int128> parse_u128_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// (input index, path text) ordering: the index first, then the texts byte by byte.
bool earlier(const Vu1BlockRecord& a, const Vu1BlockRecord& b) {
  return std::tie(a.input_index, a.path_text) < std::tie(b.input_index, b.path_text);
}

// Both in ascending key order, each key once; where both hold a key, the earlier record wins.
Vu1BlockOrder merge_blocks(Vu1BlockOrder&& a, Vu1BlockOrder&& b) {
  Vu1BlockOrder merged;
  merged.reserve(a.size() + b.size());
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (i->first < j->first) {
      merged.push_back(std::move(*i++));
    } else if (j->first < i->first) {
      merged.push_back(std::move(*j++));
    } else {
      merged.push_back(std::move(earlier(j->second, i->second) ? *j : *i));
      ++i, ++j;
    }
  }
  std::move(i, a.end(), std::back_inserter(merged));
  std::move(j, b.end(), std::back_inserter(merged));
  return merged;
}

// A u32 word in hexadecimal: the cache writes each as eight digits, which are decoded here directly; any
// other form goes through the general parser.
std::optional<std::uint32_t> parse_hex_word(std::string_view text) {
  if (text.size() == 8) {
    std::uint32_t value = 0;
    for (const char c : text) {
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
      value = value << 4 | digit;
    }
    return value;
  }
  return common::parse_unsigned<std::uint32_t>(text, common::NumberForm::hex);
}

// The image list of step 1: every file INPUT, and the ".bin" entries of every folder INPUT in path order.
std::expected<std::vector<Vu1ImageFile>, std::string> list_images(std::span<const fs::path> inputs) {
  std::vector<Vu1ImageFile> images;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path& input = inputs[i];
    const auto index = static_cast<std::uint32_t>(i);
    std::error_code ec;
    if (common::is_directory(input, common::Links::followed)) {
      fs::directory_iterator listing(input, ec);
      if (ec) return std::unexpected(path_error_text(input, ec));
      std::vector<Vu1ImageFile> found;
      for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the rest of the listing cannot be delivered
        const fs::directory_entry& entry = *it;
        if (!has_bin_extension(entry.path().filename())) continue;
        Vu1ImageFile image{.path = entry.path(), .input_index = index, .path_text = common::path_text(entry.path())};
        std::error_code meta;
        const auto size = entry.file_size(meta);
        image.size = meta ? 0 : size;
        const auto time = entry.last_write_time(meta);
        image.modified_ns = meta ? 0 : nanoseconds_since_1970(time);
        found.push_back(std::move(image));
      }
      // All in one folder: component by component, only the file names differ.
      std::sort(found.begin(), found.end(),
                [](const auto& a, const auto& b) { return a.path.filename().native() < b.path.filename().native(); });
      std::move(found.begin(), found.end(), std::back_inserter(images));
      continue;
    }
    // A named pipe or a device given by name is refused here, before any thread would wait on it.
    if (common::path_exists(input, common::Links::followed) && !common::is_regular_file(input, common::Links::followed))
      return std::unexpected(path_error_text(input, make_error_code(common::FileError::not_regular)));
    Vu1ImageFile image{.path = input, .input_index = index, .path_text = common::path_text(input)};
    const auto size = fs::file_size(input, ec);
    if (ec) return std::unexpected(path_error_text(input, ec));
    const auto time = fs::last_write_time(input, ec);
    if (ec) return std::unexpected(path_error_text(input, ec));
    image.size = size;
    image.modified_ns = nanoseconds_since_1970(time);
    images.push_back(std::move(image));
  }
  return images;
}

void append_hex8(std::string& text, std::uint32_t word) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char out[8];
  for (int i = 7; i >= 0; --i, word >>= 4) out[i] = DIGITS[word & 0xF];
  text.append(out, 8);
}

bool well_formed_block(std::uint64_t key, const Vu1BlockRecord& record) {
  const std::size_t n = record.words.size();
  return n >= 2 && n % 2 == 0 && n <= VU1N_MAX_BLOCK_WORDS && record.head % 8 == 0 && record.head < IMAGE_BYTES &&
         content_hash64_words(record.words) == key;
}

// The first output (a part file, the cache, or a temporary name of one) that would replace an input (an image
// of the list, or one of `others`: the heads list, the cache that was read), by the shared guard:
// "{output}: is also the input {input}".
std::optional<std::string> output_replacing_input(std::span<const fs::path> outputs,
                                                  std::span<const Vu1ImageFile> images,
                                                  std::span<const fs::path> others) {
  common::OutputGuard guard;
  for (const fs::path& output : outputs) guard.add(output, output);
  const auto refusal = [](const fs::path& output, std::string_view input) {
    return fmt::format("{}: is also the input {}", common::path_text(output), input);
  };
  for (const Vu1ImageFile& image : images)
    if (const fs::path* output = guard.hit(image.path)) return refusal(*output, image.path_text);
  for (const fs::path& other : others)
    if (const fs::path* output = guard.hit(other)) return refusal(*output, common::path_text(other));
  return std::nullopt;
}

}  // namespace

std::string vu1n_cache_header(std::uint64_t heads_hash) {
  return fmt::format("vu1n-cache {} 0.4.0 {:016x}", 4, heads_hash);
}

std::uint64_t vu1n_heads_hash(const Vu1HeadSet& heads) {
  const std::vector<std::uint32_t> words(heads.begin(), heads.end());
  return content_hash64_words(words);
}

namespace {

// The rows of one stretch of the cache, in file order; false when any of them is bad.
struct CacheRows {
  std::vector<std::pair<std::string, Vu1nCacheFile>> files;
  std::vector<std::pair<std::uint64_t, Vu1BlockRecord>> blocks;
};

bool parse_cache_rows(std::span<const std::string_view> lines, CacheRows& rows) {
  using common::NumberForm;
  std::vector<std::string_view> fields;
  for (const std::string_view line : lines) {
    common::split_at(line, '\t', fields);
    if (fields[0] == "F") {
      if (fields.size() < 4) return false;
      const auto size = common::parse_unsigned<std::uint64_t>(fields[1]);
      const auto time = parse_u128_decimal(fields[2]);
      if (!size || !time) return false;
      rows.files.emplace_back(std::string(fields[3]), Vu1nCacheFile{.modified_ns = *time, .size = *size});
    } else if (fields[0] == "B") {
      if (fields.size() < 6) return false;
      const auto key = common::parse_unsigned<std::uint64_t>(fields[1], NumberForm::hex);
      const auto index = common::parse_unsigned<std::uint32_t>(fields[2]);
      const auto head = common::parse_unsigned<std::uint32_t>(fields[3], NumberForm::hex);
      if (!key || !index || !head) return false;
      Vu1BlockRecord record{.words = {}, .input_index = *index, .path_text = std::string(fields[5]), .head = *head};
      std::string_view words = fields[4];
      for (;;) {
        if (record.words.size() > VU1N_MAX_BLOCK_WORDS) return false;
        const std::size_t space = words.find(' ');
        const auto word = parse_hex_word(words.substr(0, space));
        if (!word) return false;
        record.words.push_back(*word);
        if (space == words.npos) break;
        words.remove_prefix(space + 1);
      }
      // A row that could not have come from a scan would make code for a block no image holds.
      if (!well_formed_block(*key, record)) return false;
      rows.blocks.emplace_back(*key, std::move(record));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Vu1nCache> parse_vu1n_cache(std::string_view text, std::uint64_t heads_hash) {
  const auto lines = common::split_lines(text);
  if (lines.empty() || lines[0] != vu1n_cache_header(heads_hash)) return std::nullopt;
  // Large caches are read in stretches side by side; the rows are then entered in file order, so a later row
  // with the same path or key still replaces an earlier one.
  const std::span<const std::string_view> rows_text = std::span(lines).subspan(1);
  const std::size_t stretches = std::clamp<std::size_t>(rows_text.size() / 4096, 1, common::processor_count());
  std::vector<CacheRows> rows(stretches);
  std::vector<char> good(stretches, 0);
  {
    std::vector<std::jthread> readers;
    const std::size_t per = (rows_text.size() + stretches - 1) / stretches;
    for (std::size_t t = 0; t < stretches; ++t) {
      const auto part = rows_text.subspan(std::min(rows_text.size(), t * per),
                                          std::min(per, rows_text.size() - std::min(rows_text.size(), t * per)));
      const auto read = [&, t, part] {
        try {
          good[t] = parse_cache_rows(part, rows[t]);
        } catch (const std::bad_alloc&) {
          good[t] = 0;
        }
      };
      try {
        readers.emplace_back(read);
      } catch (const std::system_error&) {
        read();
      }
    }
  }
  if (std::count(good.begin(), good.end(), 0) != 0) return std::nullopt;
  Vu1nCache cache;
  std::size_t blocks = 0;
  for (const CacheRows& r : rows) blocks += r.blocks.size();
  cache.blocks.reserve(blocks);
  for (CacheRows& r : rows) {
    for (auto& [path, file] : r.files) cache.files.insert_or_assign(std::move(path), file);
    std::move(r.blocks.begin(), r.blocks.end(), std::back_inserter(cache.blocks));
  }
  // The rows are in file order, which is key order when this program wrote them. Otherwise they are sorted,
  // and of rows with one key the last in the file stays.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto not_ascending = [](const auto& a, const auto& b) { return a.first >= b.first; };
  if (std::adjacent_find(cache.blocks.begin(), cache.blocks.end(), not_ascending) != cache.blocks.end()) {
    std::stable_sort(cache.blocks.begin(), cache.blocks.end(), by_key);
    Vu1BlockOrder unique;
    unique.reserve(cache.blocks.size());
    for (std::size_t i = 0; i < cache.blocks.size(); ++i)
      if (i + 1 == cache.blocks.size() || cache.blocks[i + 1].first != cache.blocks[i].first)
        unique.push_back(std::move(cache.blocks[i]));
    cache.blocks = std::move(unique);
  }
  return cache;
}

std::optional<Vu1nCache> load_vu1n_cache(const fs::path& path, std::uint64_t heads_hash) {
  try {
    auto text = read_utf8_file(path, VU1N_MAX_CACHE_BYTES);
    if (!text) return std::nullopt;
    return parse_vu1n_cache(*text, heads_hash);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

// True when every file row matches an image (size and time to the nanosecond) and every block row the
// (input index, path text) of one.
bool check_vu1n_cache(const Vu1nCache& cache, std::span<const Vu1ImageFile> images) {
  // Path text to the images of that text; a path named twice (by two INPUT arguments) has several.
  std::unordered_multimap<std::string_view, const Vu1ImageFile*> by_path;
  by_path.reserve(images.size());
  for (const Vu1ImageFile& image : images) by_path.emplace(image.path_text, &image);
  const auto any_image = [&](std::string_view path_text, const auto& matches) {
    const auto [first, last] = by_path.equal_range(path_text);
    return std::any_of(first, last, [&](const auto& entry) { return matches(*entry.second); });
  };
  for (const auto& [path_text, file] : cache.files) {
    const auto same = [&](const Vu1ImageFile& i) { return i.modified_ns == file.modified_ns && i.size == file.size; };
    if (!any_image(path_text, same)) return false;
  }
  // Blocks of one image lie side by side in no particular order; the last source found is asked first.
  const Vu1BlockRecord* last = nullptr;
  for (const auto& [key, record] : cache.blocks) {
    if (last && last->input_index == record.input_index && last->path_text == record.path_text) continue;
    if (!any_image(record.path_text, [&](const Vu1ImageFile& i) { return i.input_index == record.input_index; }))
      return false;
    last = &record;
  }
  return true;
}

void append_block_row(std::string& text, std::uint64_t key, const Vu1BlockRecord& record) {
  fmt::format_to(std::back_inserter(text), "B\t{:016x}\t{}\t{:x}\t", key, record.input_index, record.head);
  for (std::size_t i = 0; i < record.words.size(); ++i) {
    if (i) text += ' ';
    append_hex8(text, record.words[i]);
  }
  text += '\t';
  text += record.path_text;
  text += '\n';
}

// Block rows per stretch when a large cache is written by several threads.
constexpr std::size_t CACHE_ROWS_PER_STRETCH = 8192;

std::string vu1n_cache_text(std::uint64_t heads_hash, std::span<const Vu1ImageFile> images,
                            const Vu1BlockOrder& blocks) {
  std::string text;
  text.reserve(80 * images.size() + 200 * blocks.size() + 64);
  text += vu1n_cache_header(heads_hash);
  text += '\n';
  for (const Vu1ImageFile& image : images)
    fmt::format_to(std::back_inserter(text), "F\t{}\t{}\t{}\n", image.size, u128_decimal(image.modified_ns),
                   image.path_text);
  // The block rows of a large cache are made in stretches side by side, then joined in order.
  const std::size_t stretches =
      std::clamp<std::size_t>(blocks.size() / CACHE_ROWS_PER_STRETCH, 1, common::processor_count());
  const std::size_t per = (blocks.size() + stretches - 1) / stretches;
  std::vector<std::string> rows(stretches);
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> writers;
    for (std::size_t t = 0; t < stretches; ++t) {
      const auto make = [&, t] {
        try {
          const std::size_t begin = std::min(blocks.size(), t * per), end = std::min(blocks.size(), begin + per);
          rows[t].reserve(200 * (end - begin));
          for (std::size_t i = begin; i < end; ++i) append_block_row(rows[t], blocks[i].first, blocks[i].second);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      };
      try {
        if (t + 1 < stretches)
          writers.emplace_back(make);
        else
          make();
      } catch (const std::system_error&) {
        make();
      }
    }
  }
  if (failed) throw std::bad_alloc();
  for (std::string& stretch : rows) {
    text += stretch;
    std::string().swap(stretch);
  }
  return text;
}

fs::path vu1n_cache_temp_path(const fs::path& path) {
  fs::path temp = path;
  return temp.replace_extension("tmp");
}

// Writes text through the shared writer: a leftover temporary file is replaced by a fresh one, only a regular
// file is ever replaced, the error names the path concerned, and a temporary file whose move failed stays.
std::expected<void, std::string> write_through_temp(const fs::path& path, const fs::path& temp, std::string_view text) {
  auto out = common::AtomicOutput::create(path, temp);
  if (!out) return std::unexpected(path_error_text(out.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto error = out->write({bytes, text.size()})) return std::unexpected(path_error_text(temp, error));
  if (auto error = out->commit_unsynced_keep_on_failure()) return std::unexpected(path_error_text(path, error));
  return {};
}

}  // namespace

// Translates and renders the blocks on worker threads; each block's text depends only on its key and words,
// so the threads can take them in any order. Each worker also frees its blocks' lines, which for a large run
// costs as much as making them.
std::expected<std::vector<RenderedVu1Block>, std::string> translate_vu1_blocks(
    std::span<const std::uint64_t> keys, std::span<const Vu1BlockRecord* const> records, std::size_t threads) {
  std::vector<RenderedVu1Block> out(records.size());
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, records.size() / TRANSLATE_BATCH));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    try {
      for (;;) {
        const std::size_t begin = next.fetch_add(TRANSLATE_BATCH);
        if (begin >= records.size() || failed) return;
        const std::size_t end = std::min(records.size(), begin + TRANSLATE_BATCH);
        for (std::size_t i = begin; i < end; ++i) out[i] = render_vu1n_block(keys[i], generate_vu1_block(*records[i]));
      }
    } catch (...) {
      failed = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the calling thread does the rest
      }
    }
    work();
  }
  if (failed) return std::unexpected(std::string("vu1n-gen: out of memory while translating"));
  return out;
}

GeneratedVu1Block generate_vu1_block(const Vu1BlockRecord& record) {
  GeneratedVu1Block block;
  std::vector<InstructionPair> pairs(record.words.size() / 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {record.words[2 * i], record.words[2 * i + 1]};
  block.pair_count = pairs.size();
  block.head = record.head;
  std::vector<TailRecord> tails;
  block.body = translate_vu1_block(pairs, tails);
  if (!tails.empty()) block.tail = std::move(tails.front());
  if (block.body) block.loop_body = vu1_loop_variant(pairs, *block.body, block.tail.has_value());
  return block;
}

std::string vu1n_block_name(std::uint32_t head, std::uint64_t key) {
  return fmt::format("b{:04x}_{:08x}", head, static_cast<std::uint32_t>(key));
}

RenderedVu1Block render_vu1n_block(std::uint64_t key, const GeneratedVu1Block& block) {
  RenderedVu1Block out;
  if (!block.body) return out;
  out.has_body = true;
  const std::string name = vu1n_block_name(block.head, key);
  std::string& text = out.text;
  const auto entry = [](const std::vector<std::uint64_t>& list, std::size_t i) {
    return i < list.size() ? list[i] : 0;
  };
  if (block.tail) {
    const TailRecord& t = *block.tail;
    const auto mask = [&](std::size_t i) { return i < t.mac_masks.size() ? t.mac_masks[i] : 0u; };
    fmt::format_to(std::back_inserter(text),
                   "static const VU1TailDesc {}_tail = {{{}, {}, {{{}, {}, {}}}, {{{}, {}, {}}}, {{{}, {}, {}}}}};\n",
                   name, t.mac_tail.size(), t.clip_tail.size(), entry(t.mac_tail, 0), entry(t.mac_tail, 1),
                   entry(t.mac_tail, 2), mask(0), mask(1), mask(2), entry(t.clip_tail, 0), entry(t.clip_tail, 1),
                   entry(t.clip_tail, 2));
  }
  const auto append_lines = [&text](const Lines& lines) {
    for (const std::string& line : lines) {
      text += "    ";
      text += line;
      text += '\n';
    }
  };
  fmt::format_to(std::back_inserter(text), "static uint32_t {}(VU1NativeCtx &n)\n{{\n    VU1State &s = *n.s;\n", name);
  append_lines(*block.body);
  text += "}\n";
  if (block.loop_body) {
    out.has_loop = true;
    fmt::format_to(std::back_inserter(text),
                   "\nstatic uint64_t {}_loop(VU1NativeCtx &n, uint32_t loopMax)\n{{\n    VU1State &s = *n.s;\n", name);
    append_lines(*block.loop_body);
    text += "}\n";
  }
  const std::uint64_t flags = block.pair_count + (vu1_body_reads_flag_history(*block.body) ? 0x10000u : 0u);
  out.registration = fmt::format("    vu1nRegisterBlock(0x{:016x}ull, {}, {}u, {}{});", key, name, flags,
                                 block.tail ? fmt::format("&{}_tail", name) : std::string("nullptr"),
                                 block.loop_body ? fmt::format(", {}_loop", name) : std::string());
  return out;
}

namespace {
constexpr std::string_view PART_HEADER =
    "// Generated by discwright vu1n-gen from the game's VU1 microcode. Do not publish.\n"
    "#include \"runtime/ps2_vu1_native.h\"\n"
    "#include <cmath>\n"
    "\n"
    "#if defined(_MSC_VER)\n"
    "#pragma float_control(precise, on, push)\n"
    "#pragma fp_contract(off)\n"
    "#endif\n"
    "\n";
constexpr std::string_view PART_OPENING = "\nnamespace\n{\n    const bool g_registered = []\n    {\n";
constexpr std::string_view PART_CLOSING = "\n        return true;\n    }();\n}\n";
constexpr std::string_view PART_FOOTER = "\n#if defined(_MSC_VER)\n#pragma float_control(pop)\n#endif\n";
}  // namespace

Vu1nParts::Vu1nParts(std::span<const RenderedVu1Block> blocks, std::uint64_t parts)
    : dealt_(std::max<std::uint64_t>(parts, 1)) {
  for (const RenderedVu1Block& block : blocks) {
    if (!block.has_body) continue;
    dealt_[generated_++ % dealt_.size()].push_back(&block);
    if (block.has_loop) ++loop_folded_;
  }
}

// Hands the part's text to sink piece by piece, in order.
template <class Sink>
void Vu1nParts::pieces(std::size_t part, Sink&& sink) const {
  const auto& blocks = dealt_[part];
  sink(PART_HEADER);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) sink(std::string_view("\n"));
    sink(std::string_view(blocks[i]->text));
  }
  sink(PART_OPENING);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) sink(std::string_view("\n"));
    sink(std::string_view(blocks[i]->registration));
  }
  sink(PART_CLOSING);
  sink(PART_FOOTER);
}

std::string Vu1nParts::text(std::size_t part) const {
  std::size_t size = 0;
  pieces(part, [&](std::string_view piece) { size += piece.size(); });
  std::string text;
  text.reserve(size);
  pieces(part, [&](std::string_view piece) { text += piece; });
  return text;
}

Vu1nParts::FileMatch Vu1nParts::compare_with_file(std::size_t part, const fs::path& path) const {
  auto file = common::open_regular_file(path);
  if (!file) return FileMatch::differs;
  const auto size = file->size();
  if (!size) return FileMatch::differs;
  std::uint64_t expected = 0;
  pieces(part, [&](std::string_view piece) { expected += piece.size(); });
  // Dropping the CRs of a CR LF copy only shortens it: a shorter file cannot hold the text, a longer one may.
  if (*size < expected) return FileMatch::differs;
  if (*size > expected) return FileMatch::unknown;
  // The file is read in slices and held against the pieces as they come, so the text itself is never made.
  std::vector<std::uint8_t> slice(std::size_t{1} << 18);
  std::uint64_t offset = 0;
  std::size_t held = 0, at = 0;
  bool same = true;
  pieces(part, [&](std::string_view piece) {
    while (same && !piece.empty()) {
      if (at == held) {
        const auto got = file->read_at(offset, slice);
        if (!got || *got == 0) {
          same = false;
          return;
        }
        held = *got, at = 0, offset += *got;
      }
      const std::size_t n = std::min(piece.size(), held - at);
      same = std::memcmp(piece.data(), slice.data() + at, n) == 0;
      at += n;
      piece.remove_prefix(n);
    }
  });
  // A file that grew while it was read holds more than the text.
  if (same && at == held) {
    const auto more = file->read_at(offset, std::span(slice).first(1));
    same = more && *more == 0;
  }
  return same && at == held ? FileMatch::same : FileMatch::differs;
}

namespace {

Vu1nPartTexts assemble_vu1n_parts(std::span<const RenderedVu1Block> blocks, std::uint64_t parts) {
  const Vu1nParts dealt(blocks, parts);
  Vu1nPartTexts result{.texts = {}, .generated = dealt.generated(), .loop_folded = dealt.loop_folded()};
  for (std::size_t p = 0; p < dealt.count(); ++p) result.texts.push_back(dealt.text(p));
  return result;
}

}  // namespace

Vu1nPartTexts vu1n_part_texts(const GeneratedVu1Blocks& blocks, std::uint64_t parts) {
  std::vector<RenderedVu1Block> rendered;
  rendered.reserve(blocks.size());
  for (const auto& [key, block] : blocks) rendered.push_back(render_vu1n_block(key, block));
  return assemble_vu1n_parts(rendered, parts);
}

std::expected<Vu1nPartCounts, std::string> write_vu1n_parts(const Vu1nParts& parts, const fs::path& out_dir) {
  struct Part {
    fs::path path;
    std::string text;  // made only when the file has to be compared as text or written
    bool unchanged = false;
  };
  std::vector<Part> out(parts.count());
  for (std::size_t p = 0; p < out.size(); ++p) out[p].path = out_dir / fmt::format("vu1n_part{}.cpp", p);
  // Holding every part file against its text is most of a warm run's work and touches nothing, so the parts
  // are taken side by side; the writes then go in part order, and the first failure stops them.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto check = [&] {
    try {
      for (std::size_t p; (p = next.fetch_add(1)) < out.size() && !failed;) {
        Part& part = out[p];
        const Vu1nParts::FileMatch match = parts.compare_with_file(p, part.path);
        if (match == Vu1nParts::FileMatch::same) {
          part.unchanged = true;
          continue;
        }
        part.text = parts.text(p);
        part.unchanged = match == Vu1nParts::FileMatch::unknown && file_holds_text(part.path, part.text);
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  };
  {
    const std::size_t threads = std::min<std::size_t>(out.size(), std::max(1u, common::processor_count()));
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(check);
      } catch (const std::system_error&) {
        break;  // the calling thread does the rest
      }
    }
    check();
  }
  if (failed) throw std::bad_alloc();
  Vu1nPartCounts counts{.generated = parts.generated(), .loop_folded = parts.loop_folded()};
  for (Part& part : out) {
    if (!part.unchanged) {
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(part.text.data()), part.text.size());
      if (auto error = replace_file_contents(part.path, bytes))
        return std::unexpected(path_error_text(part.path, error));
      ++counts.written;
    }
    std::string().swap(part.text);
  }
  return counts;
}

std::expected<Vu1HeadSet, std::string> parse_vu1n_heads(std::string_view text) {
  Vu1HeadSet heads;
  for (std::string_view line : common::split_lines(text)) {
    line = common::trim_white_space(line);
    if (line.empty()) continue;
    const auto value = common::parse_unsigned<std::uint32_t>(line, common::NumberForm::hex);
    if (!value) return std::unexpected(fmt::format("bad head: {}", line));
    heads.insert(*value & HEAD_MASK);
  }
  return heads;
}

std::expected<std::string, std::string> vu1n_gen(const Vu1nGenOptions& options) {
  try {
    if (options.parts > VU1N_MAX_PARTS)
      return std::unexpected(fmt::format("vu1n-gen: --parts {} is more than {}", options.parts, VU1N_MAX_PARTS));
    auto images = list_images(options.inputs);
    if (!images) return std::unexpected(std::move(images.error()));

    Vu1HeadSet heads;
    if (options.heads_file) {
      if (common::path_exists(*options.heads_file, common::Links::followed)) {
        auto text = read_utf8_file(*options.heads_file);
        if (!text) return std::unexpected(path_error_text(*options.heads_file, text.error()));
        auto parsed = parse_vu1n_heads(*text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        heads = std::move(*parsed);
      }
    }
    const std::uint64_t heads_hash = vu1n_heads_hash(heads);

    Vu1BlockOrder blocks;
    std::vector<Vu1ImageFile> to_read;
    bool cache_used = false;
    std::optional<Vu1nCache> cache;
    if (options.cache_file) cache = load_vu1n_cache(*options.cache_file, heads_hash);
    if (cache && check_vu1n_cache(*cache, *images)) {
      cache_used = true;
      blocks = std::move(cache->blocks);
      for (const Vu1ImageFile& image : *images)
        if (!cache->files.contains(image.path_text)) to_read.push_back(image);
    } else {
      to_read = *images;
    }
    cache.reset();

    if (!to_read.empty()) {
      const std::size_t m = to_read.size();
      const std::size_t n = std::min<std::size_t>({common::processor_count(), m, MAX_READER_THREADS});
      auto scanned = scan_vu1_images(to_read, heads, n);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      blocks = merge_blocks(std::move(blocks), std::move(*scanned));
    }
    const Vu1BlockOrder ordered = std::move(blocks);
    std::vector<std::uint64_t> keys;
    std::vector<const Vu1BlockRecord*> records;
    keys.reserve(ordered.size());
    records.reserve(ordered.size());
    for (const auto& [key, record] : ordered) keys.push_back(key), records.push_back(&record);
    auto rendered = translate_vu1_blocks(keys, records, common::processor_count());
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    const auto unsupported = static_cast<std::uint64_t>(
        std::count_if(rendered->begin(), rendered->end(), [](const auto& b) { return !b.has_body; }));
    const Vu1nParts parts(*rendered, options.parts);

    std::error_code ec;
    fs::create_directories(options.output_folder, ec);
    if (ec) return std::unexpected(path_error_text(options.output_folder, ec));

    // Nothing this run writes may replace one of its own inputs.
    std::vector<fs::path> outputs;
    for (std::size_t p = 0; p < parts.count(); ++p) {
      outputs.push_back(options.output_folder / fmt::format("vu1n_part{}.cpp", p));
      outputs.push_back(common::part_path(outputs.back()));
    }
    // The heads list is read by every run; the cache only the part files must not replace (it is rewritten).
    std::vector<fs::path> read_lists, cache_outputs;
    if (options.heads_file) read_lists.push_back(*options.heads_file);
    if (options.cache_file) cache_outputs = {*options.cache_file, vu1n_cache_temp_path(*options.cache_file)};
    if (auto refusal = output_replacing_input(cache_outputs, *images, read_lists))
      return std::unexpected(std::move(*refusal));
    if (options.cache_file) read_lists.push_back(*options.cache_file);
    if (auto refusal = output_replacing_input(outputs, *images, read_lists))
      return std::unexpected(std::move(*refusal));

    // The cache's text does not depend on the part files, so it is made while they are compared (which leaves
    // processors idle); it is written only after them.
    std::optional<std::string> cache_text;
    std::jthread cache_maker;
    if (options.cache_file) {
      const auto make = [&] {
        try {
          cache_text = vu1n_cache_text(heads_hash, *images, ordered);
        } catch (const std::bad_alloc&) {
          cache_text.reset();
        }
      };
      try {
        cache_maker = std::jthread(make);
      } catch (const std::system_error&) {
        make();
      }
    }
    auto counts = write_vu1n_parts(parts, options.output_folder);
    if (cache_maker.joinable()) cache_maker.join();
    if (!counts) return std::unexpected(std::move(counts.error()));
    // The blocks' texts are done with. Freeing them takes about as long as writing the cache, so it happens on
    // another thread meanwhile (joined when this scope ends).
    std::jthread release;
    try {
      release = std::jthread([texts = std::move(*rendered)]() mutable { texts = {}; });
    } catch (const std::system_error&) {
      rendered->clear();
    }

    if (options.cache_file) {
      if (!cache_text) throw std::bad_alloc();  // the thread that made it ran out of memory
      const fs::path& cache = *options.cache_file;
      if (auto written = write_through_temp(cache, vu1n_cache_temp_path(cache), *cache_text); !written)
        return std::unexpected(std::move(written.error()));
    }

    const std::string note =
        cache_used ? fmt::format(" ({} read, the rest from the cache)", to_read.size()) : std::string();
    return fmt::format("[vu1n_gen] {} images{}, {} distinct blocks, {} generated, {} unsupported, {} loop-folded",
                       images->size(), note, ordered.size(), counts->generated, unsupported, counts->loop_folded);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("vu1n-gen: out of memory"));
  }
}

}  // namespace gen
