// The self-updater: version order, minisign verification (packages signed during the test by a libsodium signer
// and by the minisign program), the manifest rules, and the installation on a copy of a small program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testing/testing.hpp"
#include "minisign_signer.hpp"
#include "platform/self_update/self_update.hpp"
#include "platform/self_update/minisign.hpp"
#include "platform/self_update/version.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = platform::self_update;

// A view over the string's own bytes, not a copy, so the string must outlive the span. A temporary
// such as `data + " "` is good only inside the call that receives it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each accepted text must come back from text() unchanged, which shows that the pre-release and
// build identifiers are kept as written, leading zeros of the build metadata included.
TEST(SemVer, StrictTextAndOrder) {
  for (const char* good : {"0.4.0", "0.5.0-beta.1", "0.5.0-rc.1+win", "1.0.0+007", "10.20.30-alpha-1.x"})
    EXPECT_EQ(wv::parse_semver(good).value().text(), good);
  // The last entry is 2^64, one more than a 64-bit number holds: it must be refused, not wrapped
  // to 0.
  for (const char* bad : {"v0.4.0", "0.4", "0.4.0.1", " 0.4.0", "0.4.0 ", "01.4.0", "0.04.0", "0.4.0-", "0.4.0-01",
                          "0.4.0+", "0.4.0-a..b", "0.4.0-a_b", "", "18446744073709551616.0.0"})
    EXPECT_FALSE(wv::parse_semver(bad).has_value()) << bad;
  // Ascending, the build metadata last.
  const char* order[] = {
      "0.4.0",        "0.4.0+1",       "0.5.0-1",    "0.5.0-alpha", "0.5.0-alpha.1", "0.5.0-alpha.beta",
      "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1", "0.5.0",       "0.5.0+win",     "0.10.0"};
  // Only neighbours are compared, so a new entry must go exactly at its place in the order. The
  // pair beta.2 and beta.11 holds only when the digits compare as numbers; by bytes "11" would
  // come first.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_LT(*wv::parse_semver(order[i]), *wv::parse_semver(order[i + 1])) << order[i] << " < " << order[i + 1];
}

// googletest makes a new fixture for each test, so each has its own key pair. `key` is initialised
// from `signer` and must stay declared after it.
struct Minisign : ::testing::Test {
  minisign_test::Signer signer;
  std::string data = "the new launcher\n";
  wv::MinisignKey key = wv::parse_minisign_key(signer.key_file()).value();
};

// The verifier is not told which algorithm was used; it has to take it from the first two bytes of
// the signature line.
TEST_F(Minisign, PrehashedAndPlainSignaturesVerify) {
  for (const char* algorithm : {"ED", "Ed"})
    EXPECT_TRUE(wv::verify_minisign(key, signer.sign(data, algorithm), bytes_of(data)).has_value()) << algorithm;
}

// Every part of the signature is bound: a changed byte anywhere is refused with the reason.
TEST_F(Minisign, TamperingIsRefused) {
  std::string good = signer.sign(data);
  // Splits the text into lines without their line feeds. The text must end with a line feed:
  // otherwise find gives npos, `lf + 1` wraps to 0 and the loop starts over.
  auto lines = [&](std::string text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      out.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  };
  // The inverse of `lines`: every line gets its line feed back, so joining unchanged lines gives
  // the original text.
  auto join = [](const std::vector<std::string>& l) {
    std::string out;
    for (const auto& x : l) out += x + "\n";
    return out;
  };
  // Changes one bit of the decoded bytes and encodes them again. The line remains proper Base64,
  // so the refusal has to come from the signature check and not from the decoder. `at` counts
  // decoded bytes, not characters.
  auto flip_base64 = [](std::string line, std::size_t at) {
    auto raw = wv::decode_base64(line).value();
    raw[at] ^= 1;
    return minisign_test::base64(raw);
  };
  std::vector<std::string> l = lines(good);
  // The lines are the untrusted comment, the signature line, the trusted comment and the global
  // signature; the cases below pick them by these indexes.
  ASSERT_EQ(l.size(), 4u);
  minisign_test::Signer other;
  std::string other_id = signer.sign(data);  // same key, another key id in the file
  {
    auto ol = lines(other_id);
    auto raw = wv::decode_base64(ol[1]).value();
    // The signature line decodes to 2 bytes of algorithm, 8 of key id and 64 of signature, hence
    // the offset 2. Neither signature covers the key id, so both still hold and only the
    // comparison of the ids can refuse this file.
    std::memcpy(raw.data() + 2, other.key_id.data(), 8);
    ol[1] = minisign_test::base64(raw);
    other_id = join(ol);
  }
  std::string flipped = data;
  // Byte 3 is the space after "the"; 0x20 ^ 0x20 makes it a NUL. The length stays the same, so
  // only the content differs.
  flipped[3] ^= 0x20;
  // The exact error text is compared, so each row also pins which check refuses it. Byte 20 of the
  // signature line lies 10 bytes into the signature, past the algorithm and key id. For "EX" the
  // signer signs the plain data, which leaves the algorithm name as the only thing wrong.
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;
  } cases[] = {
      {"another key id", other_id, data, "the package was signed with another key"},
      {"a signature by another key", other.sign(data), data, "the package was signed with another key"},
      {"a flipped byte in the package", good, flipped, "the package's signature does not match"},
      {"a flipped byte in the signature", join({l[0], flip_base64(l[1], 20), l[2], l[3]}), data,
       "the package's signature does not match"},
      {"a changed trusted comment", join({l[0], l[1], l[2] + "x", l[3]}), data,
       "the signature's trusted comment does not match"},
      {"a flipped byte in the global signature", join({l[0], l[1], l[2], flip_base64(l[3], 5)}), data,
       "the signature's trusted comment does not match"},
      {"an unknown algorithm", signer.sign(data, "EX"), data, "the signature uses an unknown algorithm"},
      {"three lines", join({l[0], l[1], l[2]}), data, "the signature is not a minisign signature"},
      {"not Base64", join({l[0], l[1] + "!", l[2], l[3]}), data, "the signature line is damaged"},
  };
  for (const Case& c : cases) {
    auto r = wv::verify_minisign(key, c.signature, bytes_of(c.data));
    // Must end the test on success, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Signatures of the minisign program itself verify, and its key file parses.
TEST_F(Minisign, SignaturesOfTheMinisignProgram) {
  testing_support::TempDir tmp;
  QOR_REQUIRE_PROGRAMS("minisign");
  testing_support::write_text(tmp / "package", data);
  // -W makes a key without a password; otherwise the program would ask for one and the test could
  // not run unattended.
  auto made = testing_support::run(
      {"minisign", "-G", "-W", "-p", (tmp / "key.pub").string(), "-s", (tmp / "key.sec").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The first pass makes a prehashed signature, the second one over the data itself (-l). Both
  // write package.minisig, so it is read again in each pass.
  for (bool legacy : {false, true}) {
    std::vector<std::string> sign = {
        "minisign", "-S", "-s", (tmp / "key.sec").string(), "-m", (tmp / "package").string(), "-t", "release 0.5.0"};
    if (legacy) sign.push_back("-l");
    auto signed_ = testing_support::run(sign);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    auto program_key = wv::parse_minisign_key(testing_support::read_text(tmp / "key.pub"));
    ASSERT_TRUE(program_key) << program_key.error();
    std::string signature = testing_support::read_text(tmp / "package.minisig");
    EXPECT_TRUE(wv::verify_minisign(*program_key, signature, bytes_of(data)).has_value()) << legacy;
    // The fixture's own key had no part in this signature and must not accept it; the next check
    // keeps the right key but adds one byte to the data.
    EXPECT_FALSE(wv::verify_minisign(key, signature, bytes_of(data)).has_value());
    EXPECT_FALSE(wv::verify_minisign(*program_key, signature, bytes_of(data + " ")).has_value());
  }
}

// Neither endpoints nor a fetch function are set: these tests hand the manifest text straight to
// read_update_manifest, which needs no network.
struct Manifest : ::testing::Test {
  minisign_test::Signer signer;
  wv::UpdaterOptions options;
  Manifest() {
    options.current_version = "0.4.0";
    options.pubkey = signer.config_key();
    // The prefix fixes the scheme and, through its closing slash, the whole host name, so a longer
    // host name that merely begins the same way does not pass.
    options.allow_url = [](std::string_view u) { return u.starts_with("https://good.example/"); };
  }
  // The values are pasted in without JSON escaping, so they must not hold quotes or backslashes.
  // The signature file has line feeds, but its Base64 form does not.
  std::string manifest(std::string version, std::string url = "https://good.example/pkg") {
    return R"({"version":")" + version + R"(","notes":"n","platforms":{")" + std::string(wv::update_target()) +
           R"(":{"url":")" + url + R"(","signature":")" + minisign_test::base64(signer.sign("pkg")) + R"("}}})";
  }
};

TEST_F(Manifest, OffersOnlyNewerVersionsFromAllowedAddresses) {
  auto ok = wv::read_update_manifest(manifest("0.5.0+1"), options);
  ASSERT_TRUE(ok && *ok) << (ok ? "none" : ok.error());
  EXPECT_EQ((*ok)->version, "0.5.0+1");
  EXPECT_EQ((*ok)->url, "https://good.example/pkg");
  // The manifest carries Base64, while the update must hold the decoded signature file, whose
  // first line starts like this.
  EXPECT_TRUE((*ok)->signature.starts_with("untrusted comment:"));
  struct Case {
    std::string text, error;
  } cases[] = {
      {manifest("0.4.0"), "the manifest offers 0.4.0, which is not newer than 0.4.0"},
      {manifest("0.3.9"), "the manifest offers 0.3.9, which is not newer than 0.4.0"},
      {manifest("0.5.0", "https://evil.example/pkg"), "refusing to download the package from https://evil.example/pkg"},
      {manifest("0.5.0", "http://good.example/pkg"), "refusing to download the package from http://good.example/pkg"},
      {manifest("v0.5.0"), "the manifest's version is not a semantic version: v0.5.0"},
      {R"({"version":"0.5.0","version":"0.6.0","platforms":{}})", ""},
      {"[1]", "the manifest is not a JSON object"},
      {R"({"version":"0.5.0"})", "the manifest has no platforms"},
  };
  for (const Case& c : cases) {
    auto r = wv::read_update_manifest(c.text, options);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A row without an expected text only demands that the manifest is refused and leaves the
    // wording open.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Nothing for this system.
  auto none =
      wv::read_update_manifest(R"({"version":"0.5.0","platforms":{"other-os":{"url":"u","signature":"s"}}})", options);
  // Checks only the outer result, that reading did not fail; the empty optional inside is what
  // says there is no update.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// What the updater asks its client for: the manifest within the time-out as a whole, the package within it only
// while connecting (a large package may take long; the client ends a stalled one).
TEST(Requests, ManifestAndPackageTimeOuts) {
  using namespace std::chrono_literals;
  std::vector<wv::FetchRequest> seen;
  // Records the request and fails at once, without calling `start` or `chunk`, so no network is
  // touched and both operations end after their request.
  wv::Fetch fetch = [&](const wv::FetchRequest& request, const auto&,
                        const auto&) -> std::expected<void, wv::FetchError> {
    seen.push_back(request);
    return std::unexpected(wv::FetchError{wv::FetchError::Kind::client, "no network here"});
  };
  wv::UpdaterOptions options;
  options.current_version = "0.4.0";
  options.endpoints = {"https://good.example/latest.json"};
  options.fetch = fetch;
  EXPECT_FALSE(wv::SelfUpdater::build(options)->check().has_value());
  // The time-out is left at its default of 20 seconds, the same as in the options, and that is the
  // value expected below.
  wv::Update update;
  update.url = "https://good.example/pkg";
  update.fetch = fetch;
  EXPECT_FALSE(wv::download_update(update, nullptr).has_value());
  // One request for each operation, so a failed one is not tried again. The assertion also guards
  // the indexing that follows.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].timeout, 20s);
  EXPECT_EQ(seen[0].connect_timeout, 20s);
  EXPECT_EQ(seen[1].timeout, 0s);
  EXPECT_EQ(seen[1].connect_timeout, 20s);
}

// The installation works on a copy of a small program, never on the real build.
struct Install : ::testing::Test {
  // `program` is built from `tmp`, so `tmp` has to be declared before it.
  testing_support::TempDir tmp;
  minisign_test::Signer signer;
  fs::path program = tmp / "bin" / "launcher";
  std::string old_program = "#!/bin/sh\necho old\n";
  std::string new_program;
  wv::Update update;

  void SetUp() override {
    fs::create_directories(program.parent_path());
    testing_support::write_text(program, old_program);
    fs::permissions(program, fs::perms(0755));
    // The new program leaves its arguments in the file "ran", which lets the test see that it
    // really ran and what it was given.
    new_program = "#!/bin/sh\necho \"new $*\" > '" + (tmp / "ran").string() + "'\n";
    update.version = "0.5.0";
    update.pubkey = signer.config_key();
    // The signature covers the script's exact text, so it has to be made after `new_program` is
    // complete.
    update.signature = signer.sign(new_program);
  }
};

TEST_F(Install, VerifiedPackageReplacesTheProgramWhichThenRestarts) {
  ASSERT_TRUE(wv::install_update(update, bytes_of(new_program), program).has_value());
  EXPECT_EQ(testing_support::read_text(program), new_program);
  // The new file must end up with the mode of the old one; without the execute bits the restart
  // below would fail.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(tmp / "bin" / "launcher.new"));
  // The restart replaces the process (here a child's) with the new program and its arguments.
  pid_t child = fork();
  // Only a failed restart comes back here. _exit then ends the child without running destructors,
  // which would otherwise remove the temporary directory the parent still uses; 7 tells this apart
  // from the script's 0.
  if (child == 0) {
    (void)wv::restart_program(program, {"launcher", "--play"});
    _exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "launcher" is the program's own name, argument zero, so the script's $* holds just --play.
  EXPECT_EQ(testing_support::read_text(tmp / "ran"), "new --play\n");
}

TEST_F(Install, NothingIsWrittenUnlessTheSignatureVerifies) {
  std::string tampered = new_program + "rm -rf /\n";
  wv::Update wrong_key = update;
  wrong_key.pubkey = minisign_test::Signer().config_key();
  wv::Update no_key = update;
  no_key.pubkey = "REPLACE_WITH_THE_UPDATER_PUBLIC_KEY";
  struct Case {
    const char* what;
    // A reference, so the updates named in the table must live as long as `cases`.
    const wv::Update& u;
    std::string package;
  } cases[] = {{"tampered package", update, tampered},
               {"another key", wrong_key, new_program},
               {"placeholder key", no_key, new_program}};
  for (const Case& c : cases) {
    // A link planted at the temporary name must not be written through either.
    fs::create_symlink(tmp / "victim", tmp / "bin" / "launcher.new");
    EXPECT_FALSE(wv::install_update(c.u, bytes_of(c.package), program).has_value()) << c.what;
    EXPECT_EQ(testing_support::read_text(program), old_program) << c.what;
    // The link's target does not exist, so writing through the link would create it; its absence
    // shows that this did not happen.
    EXPECT_FALSE(fs::exists(tmp / "victim"));
    // Removes the link itself, so that the next round can create it again; create_symlink throws
    // when the name is taken.
    fs::remove(tmp / "bin" / "launcher.new");
  }
  // The link is replaced, not followed, once the signature holds.
  fs::create_symlink(tmp / "victim", tmp / "bin" / "launcher.new");
  ASSERT_TRUE(wv::install_update(update, bytes_of(new_program), program).has_value());
  EXPECT_FALSE(fs::exists(tmp / "victim"));
  EXPECT_EQ(testing_support::read_text(program), new_program);
  // A program that is not there.
  EXPECT_FALSE(wv::install_update(update, bytes_of(new_program), tmp / "missing").has_value());
}

}  // namespace
