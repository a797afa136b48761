// The texture pack against a real HTTPS server on 127.0.0.1 (redirecting and stalling ones among them), with
// archives made by Python's zipfile (hostile names, links, lying sizes and bombs among them) and installations
// killed part-way in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"
#include "https_server.hpp"
#include "launcher/online/texture_pack.hpp"
#include "platform/fake/fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using launcher::TexturePackError;

const std::string host = "textures.qor-pc.net";

// A zip made by Python: each entry (name, text); a name starting with "link:" becomes a symbolic link, a text
// "zeros:N" is N zero bytes. `then` is Python run on the written archive, with two helpers that make it lie:
// declare(name, size) writes another size into both headers of an entry, break_local(n) gives the n-th
// entry's local header another method than the central directory.
void make_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries,
              const std::string& then = "") {
  // The archive path reaches Python as sys.argv[1], so it needs no quoting inside the script.
  // Warnings are silenced because zipfile warns about a name written twice, which one test does on
  // purpose.
  std::string script =
      "import zipfile,sys,struct,warnings\nwarnings.simplefilter('ignore')\n"
      "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, text] : entries) {
    // A JSON string doubles as a Python string literal: quotes and backslashes come out escaped,
    // so a hostile name such as a\b.png arrives in the archive unchanged. "zeros:1048576" becomes
    // the expression b'\0'*1048576, which keeps a mebibyte out of the script text.
    std::string data = text.starts_with("zeros:") ? "b'\\0'*" + text.substr(6) : json::write(json::Value(text));
    if (name.starts_with("link:")) {
      // ZIP keeps a Unix file mode in the upper 16 bits of external_attr, and it counts only when
      // the creating system is 3 (Unix). 0o120777 is the mode of a symbolic link; the entry's data
      // is then the link's target.
      script += "i=zipfile.ZipInfo(" + json::write(json::Value(name.substr(5))) +
                ")\ni.create_system=3\n"
                "i.external_attr=0o120777<<16\nz.writestr(i," +
                data + ")\n";
    } else {
      script += "z.writestr(" + json::write(json::Value(name)) + "," + data + ")\n";
    }
  }
  // The helpers look entries up in the untouched file but patch the copy in d, which is written
  // back last, so several calls in `then` can be combined. Offsets follow the ZIP format: the
  // uncompressed size lies at 22 in a local header and at 24 in a central one, where the name's
  // length is at 28 and the name at 46. The method lies at 8 in a local header; 0 means stored,
  // while the central directory still says deflate.
  script +=
      "z.close()\n"
      "d=bytearray(open(sys.argv[1],'rb').read())\n"
      "def declare(name,size):\n"
      "  for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    if i.filename==name: struct.pack_into('<I',d,i.header_offset+22,size)\n"
      "  at=d.find(b'PK\\x01\\x02')\n"
      "  while at>=0:\n"
      "    n=struct.unpack_from('<H',d,at+28)[0]\n"
      "    if d[at+46:at+46+n]==name.encode(): struct.pack_into('<I',d,at+24,size)\n"
      "    at=d.find(b'PK\\x01\\x02',at+4)\n"
      "def break_local(n):\n"
      "  struct.pack_into('<H',d,zipfile.ZipFile(sys.argv[1]).infolist()[n].header_offset+8,0)\n" +
      then + "\nopen(sys.argv[1],'wb').write(d)\n";
  testing_support::write_text(zip.parent_path() / "make.py", script);
  auto r = testing_support::run({"python3", (zip.parent_path() / "make.py").string(), zip.string()});
  // ASSERT_EQ leaves only this helper, which must therefore return void; the calling test is
  // marked as failed but runs on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Text that deflate shrinks little, as real textures are already compressed.
std::string noise(std::size_t n) {
  // A linear congruential generator with a fixed seed, so every run gets the same text. Unsigned
  // arithmetic wraps at 2^32, and bits 16 to 21 choose one of 64 characters: the first step gives
  // 3554416254, shifted 54236, masked 28, which is 'C'. At six bits a character, deflate can save
  // only about a quarter.
  std::string out;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[(x >> 16) & 63];
  }
  return out;
}

// Lists everything but folders below root, as sorted relative paths with forward slashes, because
// the iteration order is unspecified. Hidden leftovers such as .qor-textures.zip are listed too. A
// missing root gives an empty list, so "nothing was written" holds whether or not the folder was
// made.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Serves one archive and its metadata from the members below. The handlers read those members at
// each request, so a test changes the next answer by assigning them. `tmp` must be declared before
// `server`, whose constructor writes its certificates there.
struct Pack : ::testing::Test {
  testing_support::TempDir tmp;
  https_test::Server server{tmp.path(), {host}};
  std::string archive_body;
  std::string meta_body;
  int archive_status = 200;
  std::vector<json::Value> progress;
  fs::path game = tmp / "install" / "game";
  // The program file itself is not created: the tests need only its path, from which the installer
  // finds the textures folder as a sibling of the game folder.
  std::string elf = (game / "SCUS_912.04").string();
  fs::path textures = tmp / "install" / "textures";

  void SetUp() override {
    fs::create_directories(game);
    server.http().Get("/_meta", [this](const httplib::Request&, httplib::Response& res) {
      // Empty metadata stands for a server without any. An installation goes on without it, as the
      // "not a zip" case below shows by getting as far as the archive.
      if (meta_body.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(meta_body, "application/json");
    });
    server.http().Get("/qor-textures.zip", [this](const httplib::Request& req, httplib::Response& res) {
      // Shows that the caller's client settings, and not some default ones, are used for the
      // archive download.
      EXPECT_EQ(req.get_header_value("User-Agent"), "qor-launcher-test");
      res.status = archive_status;
      if (archive_status == 200) res.set_content(archive_body, "application/zip");
    });
    server.start();
  }
  // Announces the archive's true length. Tests of a wrong or missing length overwrite meta_body
  // after this call, since each call sets it again.
  void serve_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    make_zip(tmp / "served.zip", entries);
    archive_body = testing_support::read_text(tmp / "served.zip");
    meta_body = json::write(json::Object().add("size", archive_body.size()).add("etag", "e1").add("uploaded", "u1"));
  }
  // Progress reports are kept as JSON values and add up over several calls within one test.
  std::expected<launcher::PackStatus, TexturePackError> install() {
    return launcher::install_texture_pack(elf, launcher::texture_pack_urls("https://" + host), server.client(),
                                          [this](const launcher::TexturePackProgress& p) {
                                            progress.push_back(launcher::texture_pack_progress_json(p));
                                          });
  }
};

TEST_F(Pack, InstallsTheTexturesAndWritesPackJson) {
  // Both the shared top folder MyPack and the replacements folder inside it are dropped from the
  // names, the text file is left out, and the extension matches in any case. That leaves ui/a.png
  // with 4 bytes and b.dDs with 2, hence 2 files and 6 bytes.
  serve_zip(
      {{"MyPack/replacements/ui/a.png", "AAAA"}, {"MyPack/readme.txt", "x"}, {"MyPack/replacements/b.dDs", "BB"}});
  auto status = install();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(tree(textures / "replacements"), (std::vector<std::string>{"b.dDs", "ui/a.png"}));
  EXPECT_EQ(json::write(launcher::pack_status_json(*status)),
            R"({"installed":true,"files":2,"bytes":6,"etag":"e1","uploaded":"u1"})");
  EXPECT_EQ(
      testing_support::read_text(textures / "pack.json"),
      "{\n  \"installed\": true,\n  \"files\": 2,\n  \"bytes\": 6,\n  \"etag\": \"e1\",\n  \"uploaded\": \"u1\"\n}");
  EXPECT_EQ(tree(textures), (std::vector<std::string>{"pack.json", "replacements/b.dDs", "replacements/ui/a.png"}));
  // How many download reports arrive depends on how the body is cut into chunks, so only a lower
  // bound and the two ends are fixed: nothing done at overall 0.0, and both textures done at 1.0.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(json::write(progress.front()),
            R"({"stage":"downloading","done":0,"total":)" + std::to_string(archive_body.size()) + R"(,"overall":0.0})");
  EXPECT_EQ(json::write(progress.back()), R"({"stage":"extracting","done":2,"total":2,"overall":1.0})");
  EXPECT_EQ(launcher::read_pack_status(elf), *status);
}

TEST_F(Pack, TopFolderIsStrippedOnlyWhenAllShareIt) {
  serve_zip({{"Pack/a.png", "1"}, {"Pack/sub/b.png", "2"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(tree(textures / "replacements"), (std::vector<std::string>{"a.png", "sub/b.png"}));
  // One file outside Pack means there is no shared top folder, so the names stay whole. The
  // expected list also shows that a second installation replaces the first pack and does not merge
  // with it: a.png and sub/b.png are gone.
  serve_zip({{"Pack/a.png", "1"}, {"Pack/sub/b.png", "2"}, {"c.png", "3"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(tree(textures / "replacements"), (std::vector<std::string>{"Pack/a.png", "Pack/sub/b.png", "c.png"}));
}

// Names that would reach outside the folder, links, junk and other files are never written.
TEST_F(Pack, HostileAndForeignEntriesAreNotWritten) {
  // Backslashes count as separators, so a\b\win.png lands in folders, while the same reading
  // exposes the ".." parts in ok\..\..\back.png. The installation still succeeds: an unwanted
  // entry is passed over and left out of the count, not treated as an error.
  serve_zip({{"../escape.png", "x"},
             {"/abs.png", "x"},
             {"C:/drive.png", "x"},
             {"ok\\..\\..\\back.png", "x"},
             {"a\\b\\win.png", "w"},
             {"./dot.png", "x"},
             {"link:evil.png", "/etc/passwd"},
             {"__MACOSX/m.png", "x"},
             {"sub/.DS_Store", "x"},
             {"notes.txt", "x"},
             {"photo.jpg", "x"},
             {"good.PNG", "g"}});
  auto status = install();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(tree(textures / "replacements"), (std::vector<std::string>{"a/b/win.png", "good.PNG"}));
  EXPECT_EQ(status->files, 2u);
  EXPECT_FALSE(fs::exists(tmp / "install" / "escape.png"));
  EXPECT_FALSE(fs::exists(tmp / "escape.png"));
}

// What the archive declares bounds what is written: data past an entry's declared size is damage and so is
// less; the declared total is bounded by the archive's own size and checked against the free space, before
// anything is written.
TEST_F(Pack, DeclaredSizesBoundWhatIsWritten) {
  platform::fake::FakeDiskSpace space;
  // With 1 TiB free, none of the cases below can fail for want of space, not even the one that
  // declares almost 4 GiB.
  space.bytes = 1ull << 40;
  const std::string damaged = "the downloaded archive is not a valid ZIP: ";
  // A mebibyte of zeros deflates to about 1 KiB, far less than a 32nd, so the total alone refuses
  // it. Declaring 10 bytes passes that check and is caught while unpacking. 0xfffffffe is the
  // largest size a plain header can state, as 0xffffffff marks a ZIP64 entry. Some texts stop
  // before the archive's own size, which depends on Python's compressor.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string then;
    std::string text;  // the start of the text
  } cases[] = {
      {"a zip bomb",
       {{"a.png", "zeros:1048576"}},
       "",
       damaged + "its files declare 1048576 bytes, more than 32 times its own "},
      {"more than declared",
       {{"a.png", "zeros:1048576"}},
       "declare('a.png',10)",
       damaged + "a.png holds more than the 10 bytes it declares"},
      {"less than declared",
       {{"b.png", "x"}, {"a.png", "12345"}},
       "declare('a.png',2000)",
       damaged + "a.png ends after 5 of the 2000 bytes it declares"},
      {"4 GiB declared, 5 held",
       {{"a.png", "12345"}},
       "declare('a.png',0xfffffffe)",
       damaged + "its files declare 4294967294 bytes, more than 32 times its own "},
  };
  for (const Case& c : cases) {
    make_zip(tmp / "case.zip", c.entries, c.then);
    auto r = launcher::extract_texture_pack(
        tmp / "case.zip", textures, [](const auto&) {}, space);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "archive") << c.what;
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << c.what << ": " << r.error().text;
    // In the "less than declared" case b.png stands before the faulty entry, so a file may already
    // have been unpacked when the failure comes; the half-made folder has to go as well.
    EXPECT_EQ(tree(textures), std::vector<std::string>{}) << c.what;
  }
  // The free space is measured against what the files declare, not against the archive.
  make_zip(tmp / "case.zip", {{"a.png", noise(5000)}});
  // The limit is inclusive: 5000 declared bytes fail with 4999 free and pass with 5000. The
  // deflated archive is smaller than 4999 bytes, so measuring the archive instead would let the
  // first call through.
  space.bytes = 4999;
  auto r = launcher::extract_texture_pack(
      tmp / "case.zip", textures, [](const auto&) {}, space);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "noSpace") << r.error().text;
  space.bytes = 5000;
  EXPECT_TRUE(launcher::extract_texture_pack(
      tmp / "case.zip", textures, [](const auto&) {}, space));
}

// Two entries of one name are both written and counted, the later one replacing the earlier; the zip reader's
// other consistency checks still refuse a damaged archive.
TEST_F(Pack, EntriesOfOneNameTheLaterWins) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"a.png", "first"}, {"sub/b.png", "b"}, {"a.png", "second!"}};
  make_zip(tmp / "dup.zip", entries);
  auto r = launcher::extract_texture_pack(tmp / "dup.zip", textures, [](const auto&) {});
  ASSERT_TRUE(r) << r.error().text;
  // The counts follow the entries and not the files on disk: 3 entries of 5, 1 and 7 bytes make
  // 13, though only two files remain.
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{3, 13}));
  EXPECT_EQ(testing_support::read_text(textures / "replacements" / "a.png"), "second!");
  // Only the first entry's local header is changed, so it contradicts the central directory.
  // Accepting repeated names must not switch this check off.
  make_zip(tmp / "dup.zip", entries, "break_local(0)");
  r = launcher::extract_texture_pack(tmp / "dup.zip", textures, [](const auto&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the downloaded archive is not a valid ZIP: Zip archive inconsistent");
}

// Both resources may be redirected, as release downloads are in practice, relative Locations included; a
// redirect to plain http is refused.
TEST_F(Pack, ArchiveAndMetadataBehindRedirects) {
  serve_zip({{"a.png", "1"}});
  // The archive takes two hops: an absolute Location to /elsewhere/pack.zip, then a relative one
  // that must be resolved against the host of that second address.
  server.http().Get("/moved/qor-textures.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://" + host + "/elsewhere/pack.zip", 302);
  });
  server.http().Get("/elsewhere/pack.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/qor-textures.zip", 307);
  });
  server.http().Get("/moved/_meta",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/_meta", 301); });
  server.http().Get("/plain/qor-textures.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + host + "/qor-textures.zip", 302);
  });
  // The two resource names are appended to the base, so "/moved" asks for /moved/qor-textures.zip
  // and /moved/_meta. Nothing answers /plain/_meta, which does not keep the installer from trying
  // the archive.
  auto from = [&](const std::string& base) {
    return launcher::install_texture_pack(elf, launcher::texture_pack_urls("https://" + host + base), server.client(),
                                          [](const auto&) {});
  };
  auto r = from("/moved");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->etag, "e1");  // the metadata came through its redirect too
  r = from("/plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "could not reach the texture server: refusing to follow a redirect to http://" + host +
                                "/qor-textures.zip");
}

// A server that holds the connection without sending ends the request once the transfer stays under the
// floor for the window (shortened here), with a text that says so.
TEST_F(Pack, StalledServersEndTheRequest) {
  // This object is destroyed at the end of the test body, before the fixture's server is stopped.
  // That order matters: stopping joins the server's thread, which would otherwise wait on handlers
  // that are still held.
  https_test::Stall stall;
  server.http().Get("/stall/_meta", stall.handler("{"));
  server.http().Get("/stall/qor-textures.zip", stall.handler("PK"));
  launcher::HttpSettings client = server.client();
  // Well below the 60 seconds of the total timeout, so the low-speed rule is what ends these
  // requests.
  client.low_speed_seconds = 1;
  auto urls = launcher::texture_pack_urls("https://" + host + "/stall");
  const std::string stalled =
      "could not reach the texture server: the transfer stalled: less than 1024 bytes a second for 1 s";
  EXPECT_EQ(launcher::fetch_pack_meta(urls, client).error().text, stalled);
  auto r = launcher::install_texture_pack(elf, urls, client, [](const auto&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "network");
  EXPECT_EQ(r.error().text, stalled);
  EXPECT_EQ(tree(textures), std::vector<std::string>{});
}

TEST_F(Pack, FailuresKeepThePreviousPack) {
  serve_zip({{"a.png", "1"}});
  ASSERT_TRUE(install());
  auto before = tree(textures);
  // The cases run in order on one fixture and their changes stay in force, so a case relies on
  // what the earlier ones left behind. An empty text means that only the code is compared.
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string_view code;
    std::string text;
  } cases[] = {
      {"no textures inside",
       [&] {
         serve_zip({{"readme.txt", "x"}});
       },
       "archive", "the downloaded archive is not a valid ZIP: no PNG or DDS files found inside"},
      {"not a zip",
       [&] {
         // Without metadata the installer cannot know a length beforehand, yet the code is
         // "archive": the body was fetched and then rejected as a ZIP.
         archive_body = "not a zip at all";
         meta_body = "";
       },
       "archive", ""},
      {"archive missing", [&] { archive_status = 404; }, "network",
       "could not reach the texture server: http status: 404"},
      {"a 3xx that is not followed", [&] { archive_status = 304; }, "network",
       "the texture server answered with HTTP 304"},
      {"pack larger than the disk",
       [&] {
         // The status has to be put back, since the case before left 304. The body is still not a
         // ZIP, so "noSpace" can only come from the announced 10^15 bytes, before the archive is
         // looked at.
         archive_status = 200;
         meta_body = R"({"size":1000000000000000,"etag":"e","uploaded":"u"})";
       },
       "noSpace", ""},
  };
  for (const Case& c : cases) {
    c.serve();
    auto r = install();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.what;
    }
    EXPECT_EQ(tree(textures), before) << c.what;  // no archive, no half-made folder, the old pack as it was
  }
}

TEST_F(Pack, NoGameFolderOrInstallRoot) {
  EXPECT_EQ(launcher::install_texture_pack("", launcher::texture_pack_urls("https://" + host), server.client(),
                                           [](const auto&) {})
                .error()
                .code(),
            "noGame");
  // The installer makes the textures folder itself but not the installation folder above it; the
  // text names the textures path it could not use.
  auto r = launcher::install_texture_pack((tmp / "gone" / "game" / "x.elf").string(),
                                          launcher::texture_pack_urls("https://" + host), server.client(),
                                          [](const auto&) {});
  EXPECT_EQ(r.error().code(), "noFolder");
  EXPECT_EQ(r.error().text, "the game installation folder does not exist: " + (tmp / "gone" / "textures").string());
}

// A body whose length is not the announced one is refused; the metadata gives the length of a chunked answer.
TEST_F(Pack, BodiesOfTheWrongLength) {
  serve_zip({{"a.png", "1"}});
  server.http().Get("/chunked.zip", [this](const httplib::Request&, httplib::Response& res) {
    // A chunked answer carries no Content-Length, which leaves the metadata's size as the only
    // length to compare with. sink.done() ends the body; without it the provider would be called
    // again.
    res.set_chunked_content_provider("application/zip", [this](std::size_t, httplib::DataSink& sink) {
      sink.write(archive_body.data(), archive_body.size());
      sink.done();
      return true;
    });
  });
  // The archive itself is intact both times; it is 5 bytes longer than announced, then 7 bytes
  // shorter. The failure counts as "network" and not as "archive".
  for (long delta : {-5L, 7L}) {
    meta_body = json::write(json::Object()
                                .add("size", static_cast<std::uint64_t>(long(archive_body.size()) + delta))
                                .add("etag", "e")
                                .add("uploaded", "u"));
    launcher::TexturePackUrls urls{"https://" + host + "/chunked.zip", "https://" + host + "/_meta"};
    auto r = launcher::install_texture_pack(elf, urls, server.client(), [](const auto&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "network");
    EXPECT_NE(r.error().text.find("the download ended at"), std::string::npos) << r.error().text;
  }
}

TEST_F(Pack, StatusFromPackJsonOrCountedFiles) {
  // Without pack.json the textures are counted: a.PNG with 5 bytes and sub/b.Dds with 2. The .jpeg
  // is no texture, ".png" is a name without an extension, and the link is not followed, so the
  // result is 2 files and 7 bytes.
  EXPECT_EQ(launcher::read_pack_status(""), launcher::PackStatus{});
  fs::create_directories(textures / "replacements" / "sub");
  testing_support::write_text(textures / "replacements" / "a.PNG", "12345");
  testing_support::write_text(textures / "replacements" / "sub" / "b.Dds", "12");
  testing_support::write_text(textures / "replacements" / "c.jpeg", "1");
  testing_support::write_text(textures / "replacements" / ".png", "1");
  fs::create_symlink(textures / "replacements" / "a.PNG", textures / "replacements" / "link.png");
  launcher::PackStatus counted{true, 2, 7, "", ""};
  EXPECT_EQ(launcher::read_pack_status(elf), counted);
  // A pack.json that says "installed": false is not believed, and the files are counted as if it
  // were absent.
  testing_support::write_text(textures / "pack.json",
                              R"({"installed":false,"files":9,"bytes":9,"etag":"x","uploaded":"y"})");
  EXPECT_EQ(launcher::read_pack_status(elf), counted);
  // With "installed": true its figures are taken as they stand, even though 9 files and 9 bytes
  // disagree with the folder.
  testing_support::write_text(textures / "pack.json",
                              R"({"installed":true,"files":9,"bytes":9,"etag":"x","uploaded":"y"})");
  EXPECT_EQ(launcher::read_pack_status(elf), (launcher::PackStatus{true, 9, 9, "x", "y"}));
  // The folder has the last word: once it is gone, a pack.json that still says "installed" yields
  // the empty status.
  fs::remove_all(textures / "replacements");
  EXPECT_EQ(launcher::read_pack_status(elf), launcher::PackStatus{});
}

TEST_F(Pack, MetadataParsing) {
  EXPECT_EQ(launcher::parse_pack_meta(R"( {"size":5,"etag":"a","uploaded":"b","x":1} )"),
            (launcher::PackMeta{5, "a", "b"}));
  // The three values are also accepted as an array in field order. Unknown keys and surrounding
  // blanks pass; a missing key, a number given as text, trailing text and a negative size do not.
  EXPECT_EQ(launcher::parse_pack_meta(R"([5,"a","b"])"), (launcher::PackMeta{5, "a", "b"}));
  for (const char* bad : {R"({"size":5,"etag":"a"})", R"({"size":"5","etag":"a","uploaded":"b"})",
                          R"({"size":5,"etag":"a","uploaded":"b"} x)", R"({"size":-1,"etag":"a","uploaded":"b"})"})
    EXPECT_FALSE(launcher::parse_pack_meta(bad).has_value()) << bad;
  // Blanks ten bytes beyond 10 MiB: the answer is refused as a network failure.
  meta_body = std::string(10 * 1024 * 1024 + 10, ' ');
  EXPECT_EQ(launcher::fetch_pack_meta(launcher::texture_pack_urls("https://" + host), server.client()).error().code(),
            "network");
  meta_body = "";
  EXPECT_EQ(launcher::fetch_pack_meta(launcher::texture_pack_urls("https://" + host), server.client()).error().text,
            "could not reach the texture server: http status: 404");
}

// The client verifies the peer and keeps redirects on https.
TEST_F(Pack, ClientRefusesWrongNamesAndPlainHttpRedirects) {
  server.http().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + host + "/_meta");
  });
  server.http().Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://" + host + "/_meta");
  });
  meta_body = "{}";
  EXPECT_EQ(launcher::http_get_text("https://" + host + "/to-https", server.client(), 100)->body, "{}");
  EXPECT_EQ(launcher::http_get_text("https://" + host + "/to-http", server.client(), 100).error().kind,
            launcher::HttpError::Kind::client);
  // The new list sends other.example to the same server, so the connection is made and only the
  // certificate, which names the fixture's host alone, can stop the request.
  launcher::HttpSettings other = server.client();
  other.connect_to = {"other.example:443:127.0.0.1:" + std::to_string(server.port())};
  EXPECT_EQ(launcher::http_get_text("https://other.example/_meta", other, 100).error().kind,
            launcher::HttpError::Kind::client);  // a certificate for another name
  EXPECT_FALSE(launcher::http_get_text("http://" + host + "/_meta", server.client(), 100).has_value());
}

// An installation killed part-way leaves only named leftovers; the next one cleans them up or restores them.
TEST_F(Pack, KilledInstallationsLeaveWhatTheNextOneRepairs) {
  // The large first a.png tells the packs apart at the end: the second pack has "new" under the
  // same name.
  serve_zip({{"a.png", noise(300000)}, {"b.png", "b"}});
  ASSERT_TRUE(install());
  serve_zip({{"a.png", "new"}, {"b.png", "b"}, {"c.png", "c"}});
  for (const char* stage : {"downloading", "extracting"}) {
    // Only the calling thread lives on in the child. The server's threads stay in the parent and
    // answer the child over the loopback connection.
    pid_t child = fork();
    if (child == 0) {
      (void)launcher::install_texture_pack(elf, launcher::texture_pack_urls("https://" + host), server.client(),
                                           [&](const launcher::TexturePackProgress& p) {
                                             // Mid-download, and with the whole archive on disk.
                                             if (p.stage == stage && (p.stage == "extracting" || p.done > 0)) _exit(9);
                                           });
      // Reached only when the wanted stage never came, so status 0 fails the check for 9 below.
      // _exit skips destructors and exit handlers, so the child does not remove the temporary
      // folder it shares with the parent.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 9) << stage;
    EXPECT_EQ(tree(textures / "replacements"), (std::vector<std::string>{"a.png", "b.png"})) << stage;
  }
  EXPECT_TRUE(fs::exists(textures / ".qor-textures.zip"));
  // Killed mid-extraction and mid-swap: a half-made new folder, and the old pack only under its leftover name.
  fs::create_directories(textures / ".replacements-new");
  testing_support::write_text(textures / ".replacements-new" / "half.png", "h");
  // The moment between the two renames of a swap: no pack under its real name. Together with the
  // archive left by the killed child, the next installation meets all three leftovers at once.
  fs::rename(textures / "replacements", textures / ".replacements-old");
  auto r = install();
  ASSERT_TRUE(r) << r.error().text;
  // Listing the whole textures folder proves that none of the leftover names survived.
  EXPECT_EQ(tree(textures),
            (std::vector<std::string>{"pack.json", "replacements/a.png", "replacements/b.png", "replacements/c.png"}));
  EXPECT_EQ(testing_support::read_text(textures / "replacements" / "a.png"), "new");
}

TEST_F(Pack, InterruptedSwapIsRolledBackEvenWhenTheDownloadFails) {
  fs::create_directories(textures / ".replacements-old");
  testing_support::write_text(textures / ".replacements-old" / "old.png", "o");
  // The installation fails, yet the old pack is back under its real name, so the rollback does not
  // depend on a finished download.
  archive_status = 500;
  EXPECT_FALSE(install());
  EXPECT_EQ(tree(textures), (std::vector<std::string>{"replacements/old.png"}));
}

}  // namespace
