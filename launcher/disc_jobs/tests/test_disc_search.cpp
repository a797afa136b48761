// The disc-image search over folder trees made by the test: sparse images (a real disc head, the rest holes)
// for the size windows, links, system folders, depth limits and drive roots.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.hpp"
#include "common/testing/testing.hpp"
#include "launcher/disc_jobs/disc_search.hpp"
#include "launcher/disc_jobs/tests/disc_fixtures.hpp"
#include "platform/fake/fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace df = disc_fixtures;
namespace json = common::json;
using platform::KnownFolder;

// Runs the disc-image search over a made-up home folder and checks which image it returns as files
// are added and removed. Known folders come from a fake and the drive list is set by the test, so
// the outcome rests on the tree under the temporary folder. image() copies an authored disc and
// stretches it with holes to a size the search considers. Many tests search several times over a
// growing tree, so the order of their steps matters. The last test checks the root, mount-table
// and folder-name helpers on plain values.
constexpr std::uint64_t kGiB = 1073741824;

struct Sources {
  static std::vector<std::string> tools() { return df::kDiscTools; }
  Sources() {
    const fs::path d = dir.path();
    auto exe = df::make_executables(d / "exe");
    game_iso = df::make_game_disc(d, "game.iso", "SCUS_912.04", exe.reference);
    // A readable ISO without SYSTEM.CNF: it can pass the size window but not the disc check.
    other_iso = df::make_iso(d, "other.iso", {{"README.TXT", exe.reference}});
    game_chd = df::make_chd(game_iso, d / "game.chd", true);
  }
  ts::TempDir dir;
  fs::path game_iso, other_iso, game_chd;
};

class DiscSearch : public df::ImageSuite<Sources> {
 protected:
  void prepare() override {
    // Just the profile folder is created. Downloads, Desktop and Documents appear when a test puts
    // something there, so most searches also meet roots that do not exist.
    fs::create_directories(home);
    folders.folders[KnownFolder::Profile] = home;
    folders.folders[KnownFolder::Downloads] = home / "Downloads";
    folders.folders[KnownFolder::Desktop] = home / "Desktop";
    folders.folders[KnownFolder::Documents] = home / "Documents";
    options.folders = &folders;
    // An empty list leaves drives out of the search until a test names its own.
    options.drives = std::vector<fs::path>{};
  }

  // A sparse image: the source's bytes, then holes up to `size`.
  static fs::path image(const fs::path& path, std::uint64_t size, const fs::path& source = g->game_iso) {
    fs::create_directories(path.parent_path());
    fs::copy_file(source, path);
    // The size must not be below that of the source, or the image would be cut instead of grown.
    fs::resize_file(path, size);
    return path;
  }
  std::optional<fs::path> search() { return launcher::search_disc_images(options); }

  ts::TempDir tmp;
  // Built from tmp, so it has to be declared after it; members are initialised in order of
  // declaration.
  fs::path home = tmp / "home";
  platform::fake::FakeKnownFolders folders;
  launcher::DiscSearchOptions options;
};

TEST_F(DiscSearch, SizeWindowsAndKindsDecideTheCandidates) {
  const fs::path dl = home / "Downloads";
  // The lower bound for an ISO is exclusive: 3221225472 bytes is refused and one byte more, added
  // below, is taken. The same holds for a CHD at exactly 1 GiB.
  image(dl / "a-exact.iso", 3 * kGiB);
  image(dl / "b-huge.iso", 10 * kGiB);
  image(dl / "c-small.chd", kGiB, g->game_chd);
  // The size would do for an ISO, so it is the .img extension that rules this one out.
  image(dl / "d-disc.img", 4 * kGiB);
  EXPECT_EQ(search(), std::nullopt);
  image(dl / "e-one-more.iso", 3 * kGiB + 1);
  EXPECT_EQ(search(), dl / "e-one-more.iso");
}

TEST_F(DiscSearch, WithinAFolderTheFirstSortedIsoWinsOverChds) {
  const fs::path desk = home / "Desktop";
  image(desk / "a.chd", kGiB + 1, g->game_chd);
  image(desk / "b.iso", 4 * kGiB);
  // Names sort by byte value, so the capital B (0x42) comes before the small b (0x62). The test
  // needs a file system that tells the two names apart.
  image(desk / "B.iso", 4 * kGiB);
  // Sorts ahead of both but fails the disc check, so the search must go on to the next candidate
  // instead of giving up.
  image(desk / "0-other.iso", 4 * kGiB, g->other_iso);
  EXPECT_EQ(search(), desk / "B.iso");
  fs::remove(desk / "B.iso");
  fs::remove(desk / "b.iso");
  // A CHD reads its data through its map, so holes after the data do not matter.
  EXPECT_EQ(search(), desk / "a.chd");
}

TEST_F(DiscSearch, DepthLimitsPerRoot) {
  // Four folders below Downloads is one too many, and two below the profile is one too many for
  // that root.
  image(home / "Downloads" / "1" / "2" / "3" / "4" / "deep.iso", 4 * kGiB);
  image(home / "stuff" / "inner" / "two-below-profile.iso", 4 * kGiB);
  EXPECT_EQ(search(), std::nullopt);
  image(home / "Documents" / "1" / "2" / "3" / "three.iso", 4 * kGiB);
  EXPECT_EQ(search(), home / "Documents" / "1" / "2" / "3" / "three.iso");
  // Documents comes before the profile among the roots, so its image has to go before the one
  // below the profile can be returned.
  fs::remove_all(home / "Documents");
  image(home / "stuff" / "one-below-profile.iso", 4 * kGiB);
  EXPECT_EQ(search(), home / "stuff" / "one-below-profile.iso");
}

TEST_F(DiscSearch, SystemFoldersAndFolderLinksAreNeverEntered) {
  // The names of skipped folders are compared without regard to case.
  image(home / "Games" / "PROGRAM FILES" / "x.iso", 4 * kGiB);
  image(home / "Games" / "node_modules" / "x.iso", 4 * kGiB);
  image(tmp / "outside" / "linked.iso", 4 * kGiB);
  fs::create_directory_symlink(tmp / "outside", home / "Games" / "link");
  EXPECT_EQ(search(), std::nullopt);
  // Programs merely resembles a skipped name and has to be searched.
  image(home / "Games" / "Programs" / "x.iso", 4 * kGiB);
  EXPECT_EQ(search(), home / "Games" / "Programs" / "x.iso");
  fs::remove_all(home / "Games" / "Programs");
  // A link to an image is a candidate; a root that is a link to a folder is searched.
  fs::create_symlink(tmp / "outside" / "linked.iso", home / "Games" / "file-link.iso");
  EXPECT_EQ(search(), home / "Games" / "file-link.iso");
  fs::remove(home / "Games" / "file-link.iso");
  // Desktop is itself a root here, and a root is followed through its link, unlike the folder link
  // met inside Games above.
  fs::create_directory_symlink(tmp / "outside", home / "Desktop");
  EXPECT_EQ(search(), home / "Desktop" / "linked.iso");
}

TEST_F(DiscSearch, DrivesComeLastAndNothingIsSearchedWithoutAProfile) {
  const fs::path drive = tmp / "media" / "usb";
  image(drive / "1" / "2" / "deep.iso", 4 * kGiB);
  image(drive / "1" / "2" / "3" / "deeper.iso", 4 * kGiB);
  // A drive that is not there is passed over and the search goes on to the next one.
  options.drives = std::vector<fs::path>{tmp / "media" / "absent", drive};
  EXPECT_EQ(search(), drive / "1" / "2" / "deep.iso");
  image(home / "Downloads" / "first.iso", 4 * kGiB);
  EXPECT_EQ(search(), home / "Downloads" / "first.iso");
  // Downloads and the drive still hold good images, yet without a profile neither is looked at.
  folders.folders.erase(KnownFolder::Profile);
  EXPECT_EQ(search(), std::nullopt);
  EXPECT_TRUE(launcher::user_search_roots(folders).empty());
}

TEST_F(DiscSearch, APassedDeadlineEndsTheSearch) {
  image(home / "Downloads" / "first.iso", 4 * kGiB);
  // A negative budget puts the deadline in the past before the search starts, so the test needs no
  // waiting and no slow tree.
  options.budget = -std::chrono::seconds(1);
  EXPECT_EQ(search(), std::nullopt);
}

TEST_F(DiscSearch, TheJobReportsThroughItsTwoEvents) {
  df::EventLog log;
  int released = 0;
  std::size_t at_release = 0;
  auto release = [&] {
    ++released;
    // Noting the number of events at the moment of release shows the order: zero means the job let
    // go before it sent anything.
    at_release = log.events().size();
  };
  launcher::find_iso_job(log.sink(), release, options);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(at_release, 0u);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.last_json(), "iso-searching false");

  image(home / "Downloads" / "found.iso", 4 * kGiB);
  log.clear();
  launcher::find_iso_job(log.sink(), release, options);
  auto e = log.events();
  // The end of the search is announced first and the found path second; when nothing is found the
  // second event is not sent.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first + " " + json::write(e[0].second), "iso-searching false");
  EXPECT_EQ(e[1].first, "iso-found");
  EXPECT_EQ(e[1].second, json::Value((home / "Downloads" / "found.iso").string()));
}

TEST(DiscSearchParts, RootsAndDrives) {
  platform::fake::FakeKnownFolders folders;
  folders.folders[KnownFolder::Profile] = "/home/p";
  // Downloads points at the profile itself, written with a trailing slash. It then gets the
  // profile's depth of 1 and not the 3 of an ordinary folder, which would walk deep into the whole
  // home. Desktop has no entry and is left out.
  folders.folders[KnownFolder::Downloads] = "/home/p/";
  folders.folders[KnownFolder::Documents] = "/data/docs";
  EXPECT_EQ(
      launcher::user_search_roots(folders),
      (std::vector<launcher::SearchRoot>{{"/home/p/", 1}, {"/data/docs", 3}, {"/home/p/Games", 3}, {"/home/p", 1}}));

  // Mount points below /media, /run/media and /mnt count, as does /mnt itself. /mediafiles shares
  // the letters but is not below /media, and tmpfs and sysfs are dropped although their places
  // would fit. \040 is the table's octal form of a space.
  const std::string table =
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/p/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdc1 /run/media/p/disc ext4 rw 0 0\n"
      "/dev/sdd1 /mnt ext4 rw 0 0\n"
      "/dev/sde1 /mnt/data xfs rw 0 0\n"
      "tmpfs /mnt/ram tmpfs rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sda2 /home ext4 rw 0 0\n"
      "/dev/sdf1 /mediafiles ext4 rw 0 0\n"
      "sysfs /media/sys sysfs rw 0 0\n"
      "/dev/sdb1 /media/p/USB\\040STICK vfat rw 0 0\n";
  // The result is sorted, and the mount listed twice appears once.
  EXPECT_EQ(launcher::drive_roots_from_mount_table(table),
            (std::vector<fs::path>{"/media/p/USB STICK", "/mnt", "/mnt/data", "/run/media/p/disc"}));

  for (const char* name : {"Windows", "PROGRAMDATA", "$Recycle.Bin", "node_modules", "Program Files",
                           "program files (x86)", "System Volume Information"})
    EXPECT_FALSE(launcher::searchable_folder_name(name)) << name;
  // Names are compared whole, so a skipped name with something added to it is still searched.
  for (const char* name : {"Programs", "Program Files (x64)", "windows.old"})
    EXPECT_TRUE(launcher::searchable_folder_name(name)) << name;
}

}  // namespace
