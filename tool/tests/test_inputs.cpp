// End-to-end: the generator commands read only regular files. A named pipe (or a link to one) where a command
// expects an input file, named on the command line or found in a folder it scans, is refused at once with
// "{path}: not a regular file" instead of waiting for a writer that never comes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_discwright;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_bytes;
using testing_support::write_text;

// Far more than a refusal takes; only a command that waits on the pipe gets this far.
constexpr std::chrono::seconds ANSWER_LIMIT(10);

// Inputs that every command below accepts: an ELF, an empty VU1 manifest, an empty captures folder and image
// folder, a heads list, an IOP dump folder with one module, a game folder with one module and its manifest.
void make_inputs(const fs::path& dir) {
  write_bytes(dir / "game.elf", testing_support::random_bytes(256, 1));
  write_text(dir / "vu1.manifest", "V 1\n");
  fs::create_directories(dir / "caps");
  fs::create_directories(dir / "in");
  write_bytes(dir / "in" / "x.bin", std::vector<unsigned char>(16384, 0));
  write_text(dir / "heads.txt", "10\n");
  fs::create_directories(dir / "dumps");
  write_text(dir / "dumps" / "modules.txt", "m 100 8 1\n");
  write_bytes(dir / "dumps" / "m.bin", std::vector<unsigned char>(8, 0));
  write_bytes(dir / "dumps" / "x_irx.bin", std::vector<unsigned char>(256, 0));
  write_text(dir / "overrides.txt", "");
  fs::create_directories(dir / "game");
  write_bytes(dir / "game" / "X.IRX", testing_support::random_bytes(64, 2));
  write_text(dir / "iop.manifest", "V 1\nM X.IRX 100 100 0\n");
}

}  // namespace

TEST(GeneratorInputs, APipeOrALinkToOneIsRefusedAtOnce) {
  // Under Wine a pipe is no Windows file: what the Windows build does with one is not asked here.
  if (std::getenv("QOR_DISCWRIGHT")) GTEST_SKIP() << "named pipes are this build's own system's";
  struct Case {
    std::vector<std::string> args;
    std::string placed;  // the input that is made a pipe (or a link to one)
    std::string error;   // "{}" stands for the placed input
  };
  // The VU1 commands put their own mark before every message.
  const std::string REFUSED = "{}: not a regular file", VU1 = "[manifest] " + REFUSED;
  const std::vector<Case> cases = {
      // Found in a folder that the command scans.
      {{"vu1-manifest", "verify", "game.elf", "vu1.manifest", "caps"}, "caps/p.bin", VU1},
      {{"vu1-manifest", "extend", "game.elf", "vu1.manifest", "caps", "new.manifest"}, "caps/p.bin", VU1},
      {{"vu1n-gen", "out", "in"}, "in/p.bin", REFUSED},
      {{"iop-gen", "dumps", "gen"}, "dumps/m.bin", REFUSED},
      {{"iop-manifest", "verify", "game", "iop.manifest", "dumps"}, "dumps/x_irx.bin", "x_irx: not a regular file"},
      {{"iop-manifest", "verify", "game", "iop.manifest", "dumps"}, "game/X.IRX", "X.IRX: not found"},
      // Named on the command line, or by the command's own rules.
      {{"vu1-manifest", "verify", "game.elf", "vu1.manifest", "caps"}, "game.elf", VU1},
      {{"vu1-manifest", "verify", "game.elf", "vu1.manifest", "caps"}, "vu1.manifest", VU1},
      {{"vu1-manifest", "apply", "game.elf", "vu1.manifest", "out"}, "vu1.manifest", VU1},
      {{"vu1-manifest", "extend", "game.elf", "vu1.manifest", "caps", "new.manifest"}, "game.elf", VU1},
      {{"vu1-programs", "report", "game.elf", "vu1.manifest"}, "vu1.manifest", VU1},
      {{"vu1n-gen", "out", "in/x.bin"}, "in/x.bin", REFUSED},
      {{"vu1n-gen", "out", "in", "--heads", "heads.txt"}, "heads.txt", REFUSED},
      // The cache is read as no cache, then refused as an output.
      {{"vu1n-gen", "out", "in", "--cache", "cache.txt"},
       "cache.txt",
       "{}: exists and is not a regular file (a folder, a link, a device or a pipe), so it is not replaced"},
      {{"iop-gen", "dumps", "gen"}, "dumps/modules.txt", REFUSED},
      {{"iop-gen", "dumps", "gen", "--overrides", "overrides.txt"}, "overrides.txt", REFUSED},
      {{"iop-manifest", "apply", "game", "iop.manifest", "out"}, "iop.manifest", REFUSED},
  };
  for (const bool link : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = fmt::format("{} as {}", c.placed, link ? "a link to a pipe" : "a pipe");
      TempDir dir;
      make_inputs(dir.path());
      fs::remove(dir / c.placed);
      const testing_support::Fifo fifo(link ? dir / "elsewhere" / "pipe" : dir / c.placed);
      if (link) fs::create_symlink(fifo.path(), dir / c.placed);
      RunResult r;
      EXPECT_TRUE(fifo.answers_without_help([&] { r = run_discwright(c.args, {.cwd = dir.path()}); }, ANSWER_LIMIT))
          << fmt::format("{}: {} waited on the pipe", what, fmt::join(c.args, " "));
      EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
      EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.error), c.placed) + "\n") << what;
      EXPECT_EQ(r.out, "") << what;
    }
  }
}
