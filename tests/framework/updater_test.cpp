// The framework's updater: minisign signatures made by the minisign tool,
// bounded extraction of hostile packages, and check, download and install
// against a loopback release service.

#include "framework/updater.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/release_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::PackageEntry;
using test_support::read_file;
using test_support::ReleaseServer;
using test_support::SigningKey;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

// The lines of a signature file, Base64-wrapped again after `edit`.
std::string edited_signature(const std::string& base64, const std::function<void(std::string&)>& edit) {
  // Decoded Base64 is shorter than its text, so a buffer of the text's size is large enough;
  // `length` then tells how much of it was filled.
  std::vector<unsigned char> raw(base64.size());
  std::size_t length = 0;
  sodium_base642bin(raw.data(), raw.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string text(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
  edit(text);
  return test_support::to_base64(text);
}

// Both forms of signature must verify the untouched file. Each refused case then changes one
// thing, either the file, the key or the trusted comment, and expects the message for exactly that
// cause.
TEST(UpdaterSignature, AcceptsBothFormsAndRefusesAnyChange) {
  const SigningKey key;
  const SigningKey other;
  const TempDir dir;
  const fs::path file = dir / "package.tar.gz";
  write_file(file, std::string(300'000, 'p'));
  const auto public_key = updater_signature::parse_public_key(key.pubkey);
  ASSERT_TRUE(public_key) << public_key.error();

  const std::string prehashed = key.sign(file);
  // The second argument selects the legacy form; without it the signature is the prehashed one.
  const std::string legacy = key.sign(file, true);
  for (const std::string& signature : {prehashed, legacy}) {
    const auto parsed = updater_signature::parse_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    const Status verified = updater_signature::verify_file(*public_key, *parsed, file);
    EXPECT_TRUE(verified) << verified.error();
  }

  const fs::path changed = dir / "changed";
  // Same length as the signed file with only the last byte different, so neither a size comparison
  // nor a check of the beginning would notice.
  write_file(changed, std::string(299'999, 'p') + "q");
  const fs::path truncated = dir / "truncated";
  write_file(truncated, std::string(150'000, 'p'));
  // The file's own signature stays intact here, so the refusal must come from the separate check
  // of the trusted comment.
  const std::string moved_comment = edited_signature(prehashed, [](std::string& text) {
    // The leading newline keeps the search from matching inside "untrusted comment: " on the first
    // line. The searched text is 18 characters long, so at + 18 is the first character of the
    // comment's value.
    const auto at = text.find("\ntrusted comment: ");
    text.insert(at + 18, "x");
  });
  const struct {
    const char* name;
    std::string signature;
    fs::path file;
    const char* error;
  } refused[] = {
      {"changed byte", prehashed, changed, "the package's signature does not match it"},
      {"changed byte, legacy", legacy, changed, "the package's signature does not match it"},
      {"truncated", prehashed, truncated, "the package's signature does not match it"},
      {"other key", other.sign(file), file, "the package was signed with another key"},
      {"trusted comment", moved_comment, file, "the signature's trusted comment does not match it"},
  };
  for (const auto& c : refused) {
    const auto parsed = updater_signature::parse_signature(c.signature);
    // Every altered signature is still well formed and must parse, which leaves the refusal to
    // verify_file.
    ASSERT_TRUE(parsed) << c.name;
    const Status verified = updater_signature::verify_file(*public_key, *parsed, c.file);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
  EXPECT_FALSE(updater_signature::parse_public_key("bm90IGEga2V5"));
  // A public-key file has a similar shape but must not pass for a signature.
  EXPECT_FALSE(updater_signature::parse_signature(key.pubkey));
}

TEST(UpdaterExtract, TakesFilesFoldersAndInsideLinks) {
  const TempDir dir;
  // An entry is a name, a type letter, then the content or link target, and a mode. The parents of
  // lib/deep have no earlier entry, so extraction must create them, and the late entry for lib
  // must be accepted although that folder exists by then. The link "up" climbs two levels from
  // lib/deep to the root and goes down to bin/tool, so it stays inside.
  test_support::write_package(dir / "p.tar.gz", {{"./", 'd'},
                                                 {"bin/tool", 'f', "#!/bin/sh\n", 0755},
                                                 {"lib/deep/libx.so.1", 'f', "elf"},
                                                 {"lib/deep/libx.so", 'l', "libx.so.1"},
                                                 {"lib/deep/up", 'l', "../../bin/tool"},
                                                 {"lib", 'd', "", 0755}});
  const Status extracted = updater_install::extract(dir / "p.tar.gz", dir / "out", {});
  ASSERT_TRUE(extracted) << extracted.error();
  // Reading through the links shows that they resolve within the extracted tree.
  EXPECT_EQ(read_file(dir / "out/lib/deep/libx.so"), "elf");
  EXPECT_EQ(read_file(dir / "out/lib/deep/up"), "#!/bin/sh\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out/bin/tool").c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

TEST(UpdaterExtract, RefusesWhatLeavesTheFolderOrPassesTheBounds) {
  // Link targets are followed from the link's own folder. For a/l with target b/../../../x the
  // depth goes from 1 to 2, then 1, 0 and -1, so it leaves even though it begins by descending.
  // The link to "." is harmless by itself; what is refused is the later entry written through it.
  // In the size case 5 + 6 = 11 bytes pass the bound of 10, though neither file does alone, so the
  // bound applies to the sum.
  const struct {
    const char* name;
    std::vector<PackageEntry> entries;
    updater_install::Bounds bounds;
    const char* error;
  } cases[] = {
      {"absolute", {{"/tmp/escaped", 'f', "x"}}, {}, "is an absolute path"},
      {"dot-dot", {{"a/../../escaped", 'f', "x"}}, {}, "leaves the installation folder"},
      {"absolute link", {{"l", 'l', "/etc"}}, {}, "is a link that leaves the installation folder"},
      {"climbing link", {{"a/l", 'l', "../../escaped"}}, {}, "is a link that leaves the installation folder"},
      {"climb after descent", {{"a/l", 'l', "b/../../../x"}}, {}, "is a link that leaves"},
      {"through a link", {{"l", 'l', "."}, {"l/x", 'f', "x"}}, {}, "passes through a link or a file"},
      {"hard link", {{"f", 'f', "x"}, {"g", 'h', "f"}}, {}, "is a hard link"},
      {"device", {{"dev", 'c'}}, {}, "is neither a file, a folder nor a link"},
      {"twice", {{"f", 'f', "x"}, {"f", 'f', "y"}}, {}, "cannot be created: File exists"},
      {"entries", {{"a", 'f'}, {"b", 'f'}, {"c", 'f'}}, {.max_entries = 2}, "more than 2 entries"},
      {"size", {{"a", 'f', "12345"}, {"b", 'f', "123456"}}, {.max_bytes = 10}, "passes the size bound"},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    // Extraction goes to root/out, one level deeper than needed, so a file that climbs out by one
    // level would appear as root/escaped and by two levels as escaped. Both places lie in the
    // temporary folder and are checked below.
    fs::create_directory(dir / "root");
    test_support::write_package(dir / "p.tar.gz", c.entries);
    const Status extracted = updater_install::extract(dir / "p.tar.gz", dir / "root/out", c.bounds);
    ASSERT_FALSE(extracted) << c.name;
    // The cases give only the telling part of each message, hence a substring match.
    EXPECT_THAT(extracted.error(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(fs::exists(dir / "root/escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
  }
}

// An installation folder at version 0.10.0 and an updater for it.
struct Installed {
  TempDir dir{"corvi-install"};
  ReleaseServer server;
  SigningKey key;
  // Initialised from `dir`, which must therefore stay declared before it.
  fs::path install_dir = dir / "Corvi";

  Installed() {
    fs::create_directories(install_dir / "resources");
    write_file(install_dir / "corvi-desktop", "old");
    write_file(install_dir / "resources/VERSION", "0.10.0");
  }
  Result<framework::Updater> updater() const { return updater({{server.endpoint()}, key.pubkey}); }
  // Takes the configuration as a parameter so that tests can try unusable ones against the same
  // installation; the overload above supplies the working one, with the loopback server's endpoint
  // and the matching key.
  Result<framework::Updater> updater(const framework::UpdaterConfig& config) const {
    framework::UpdaterOptions options{install_dir, install_dir / "corvi-desktop", "linux", "x64", {}};
    return framework::Updater::create(config, "0.10.0", options);
  }
  // Offers `version` with a package of it.
  void offer(const std::string& version, const std::string& extra = R"("notes": null)") {
    // The package is written first because the signature is made over the file's bytes. The same
    // version goes into the contents, the signature and the offer, so a release made here is
    // consistent throughout; tests that need a mismatch call the server's offer directly.
    const fs::path package = dir / "package.tar.gz";
    test_support::write_package(package, test_support::installation(version));
    server.offer(version, key.sign_release(package, version), read_file(package), extra);
  }
  // Lists the updater's work folders, which lie beside the installation and not inside it. An
  // empty result after an update, failed or successful, shows that it cleaned up.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".Corvi.update-"))
        names.push_back(entry.path().string());
    return names;
  }
};

TEST(Updater, CreationNeedsAnEndpointAndAUsableKey) {
  const Installed installed;
  // A null error marks the configuration that must be accepted. The first two cases have "x" as
  // their endpoint and still expect the complaint about the key, so the key is judged before the
  // endpoint.
  const struct {
    framework::UpdaterConfig config;
    const char* error;
  } cases[] = {
      {{{"x"}, ""}, "no public key is set"},
      {{{"x"}, "bm90IGEga2V5"},
       "the public key is unusable: the public key is not a minisign public-key file"},
      {{{"ftp://host/{{target}}"}, installed.key.pubkey},
       "the release endpoint is unusable: scheme ftp is not HTTP"},
      {{{"http://updates.example.com/{{target}}"}, installed.key.pubkey},
       "the release endpoint is unusable: plain HTTP reaches only this machine"},
      {{{"http://127.0.0.1\\@updates.example.com/"}, installed.key.pubkey}, nullptr},
  };
  for (const auto& c : cases) {
    const auto updater = installed.updater(c.config);
    // The one accepted here reaches 127.0.0.1, as the parser reads it.
    if (c.error == nullptr) {
      EXPECT_TRUE(updater) << c.config.endpoints[0];
      continue;
    }
    ASSERT_FALSE(updater) << c.error;
    EXPECT_EQ(updater.error(), c.error);
  }
  EXPECT_EQ(framework::Updater::create({}, "0.10.0", {}).error(), "no release endpoint is set");
}

TEST(Updater, ChecksWithThePlaceholdersFilledAndOffersOnlyNewerReleases) {
  Installed installed;
  const auto updater = installed.updater();
  ASSERT_TRUE(updater) << updater.error();

  // Nothing has been offered yet. That is a successful check with an empty result, not an error,
  // and the same holds for releases that are not newer.
  auto checked = updater->check({});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(*checked);
  // The target, architecture and running version given to the updater fill the path in this order.
  EXPECT_EQ(installed.server.asked_path, "/api/app/releases/updater/linux/x64/0.10.0?stable");

  // A pre-release sorts before its release, so 0.10.0-rc.1 is older than the running 0.10.0.
  for (const char* same_or_older : {"0.10.0", "0.9.9", "0.10.0-rc.1"}) {
    // "sig" is no usable signature, yet the checks succeed: check compares versions and leaves
    // verification to the download.
    installed.server.offer(same_or_older, "sig", "");
    checked = updater->check({});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(*checked) << same_or_older;
  }
  installed.server.offer("0.11.0", "sig", "",
                         R"("notes": "Fixes", "pub_date": "2025-03-01T09:05:00.250+08:00")");
  checked = updater->check({});
  ASSERT_TRUE(checked && *checked);
  const framework::Update& update = **checked;
  EXPECT_EQ(update.version, "0.11.0");
  EXPECT_EQ(update.current_version, "0.10.0");
  EXPECT_EQ(update.notes, "Fixes");
  EXPECT_EQ(update.download_url, installed.server.base() + "/package");
  ASSERT_TRUE(update.pub_date);
  // The time stays as written, with its offset beside it; converted to UTC the hour would be 1.
  EXPECT_EQ(update.pub_date->hour, 9);
  EXPECT_EQ(update.pub_date->fraction, "250");
  EXPECT_EQ(update.pub_date->offset_seconds, 8 * 3600);

  // A malformed date fails the whole check, even though the version is newer, instead of being
  // dropped as if it were absent.
  installed.server.offer("0.11.0", "sig", "", R"("pub_date": "yesterday")");
  EXPECT_EQ(updater->check({}).error(),
            "the release description is invalid: invalid publication date `yesterday`");
}

TEST(Updater, InstallSwapsTheFolderAndKeepsTheOldOneWholeOnFailure) {
  Installed installed;
  const auto updater = installed.updater();
  ASSERT_TRUE(updater);

  // A signed package without the executable: refused after extraction.
  const fs::path broken = installed.dir / "broken.tar.gz";
  // Correctly signed for the offered version, so the download accepts it and the missing
  // executable only shows in install.
  test_support::write_package(broken, {{"resources/VERSION", 'f', "0.11.0"}});
  installed.server.offer("0.11.0", installed.key.sign_release(broken, "0.11.0"), read_file(broken));
  auto update = updater->check({});
  ASSERT_TRUE(update && *update);
  {
    // The package lives only in this block, so it is already destroyed when the leftovers are
    // counted below.
    auto package = updater->download(
        **update, [](auto, auto) {}, [] {}, {});
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(updater->install(*package).error(), "the package holds no executable corvi-desktop");
  }
  EXPECT_EQ(read_file(installed.install_dir / "corvi-desktop"), "old");
  EXPECT_THAT(installed.leftovers(), ::testing::IsEmpty());

  installed.server.delivery = ReleaseServer::Delivery::Missing;
  // Downloads again with the update from the earlier check; a failing status must come back as an
  // error naming it.
  EXPECT_EQ(updater
                ->download(
                    **update, [](auto, auto) {}, [] {}, {})
                .error(),
            "the package download answered status 404");
  installed.server.delivery = ReleaseServer::Delivery::WithLength;

  installed.offer("0.11.0");
  // A new check is needed because the earlier update still carries the signature of the broken
  // package.
  update = updater->check({});
  ASSERT_TRUE(update && *update);
  {
    // The progress callback reports the length of each piece, not a running total, so the pieces
    // must add up to the package's size. The finish callback must come exactly once.
    std::uint64_t received = 0;
    int finished = 0;
    auto package = updater->download(
        **update, [&](std::size_t length, auto) { received += length; }, [&] { ++finished; }, {});
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(received, installed.server.package.size());
    EXPECT_EQ(finished, 1);
    // Until the swap the installation is untouched.
    EXPECT_EQ(read_file(installed.install_dir / "corvi-desktop"), "old");
    const Status done = updater->install(*package);
    ASSERT_TRUE(done) << done.error();
  }
  // The old installation had no resources/current, so this value shows that the new contents are
  // in place, not just a replaced executable.
  EXPECT_EQ(read_file(installed.install_dir / "resources/current"), "0.11.0");
  EXPECT_EQ(read_file(installed.install_dir / "corvi-desktop"), "#!/bin/sh\necho 0.11.0\n");
  EXPECT_THAT(installed.leftovers(), ::testing::IsEmpty());
}

}  // namespace

namespace {

TEST(UpdaterSignature, TheTrustedCommentNamesVersionAndTarget) {
  using updater_signature::parse_trusted_comment;
  // Folds both outcomes into one string, so each expectation below compares either "version
  // target" or the error text.
  const auto read = [](std::string_view comment) {
    auto release = parse_trusted_comment(comment);
    return release ? release->version + " " + release->target : release.error();
  };
  EXPECT_EQ(read("timestamp:1\tfile:p.tar.gz\tversion:0.11.0\ttarget:linux-x64"), "0.11.0 linux-x64");
  // The order of fields is free and unknown ones are skipped. A value may contain spaces and
  // further colons, as only a tab ends a field.
  EXPECT_EQ(read("target:linux-x64\tversion:1.0.0-rc.1\tnote:a b:c"), "1.0.0-rc.1 linux-x64");
  EXPECT_EQ(read("timestamp:1\tfile:p.tar.gz"), "the signature's trusted comment names no version");
  EXPECT_EQ(read("version:1.0.0"), "the signature's trusted comment names no target");
  // With two versions, picking either would be a guess, so the comment is refused.
  EXPECT_EQ(read("version:1.0.0\tversion:2.0.0\ttarget:x"),
            "the signature's trusted comment names its version twice");
  EXPECT_EQ(read("version:\ttarget:x"), "the signature's trusted comment names an empty version");
  // A space does not separate fields: "1.0.0 target:x" is all one version value, which leaves the
  // target missing.
  EXPECT_EQ(read("version:1.0.0 target:x"), "the signature's trusted comment names no target");
}

// The package is what its signature says, whatever the unsigned release
// description offers: signed for another version, for another target, or
// for a version not newer than the running one, it is refused after the
// download and nothing is installed.
TEST(Updater, InstallsOnlyThePackageItsSignatureNames) {
  Installed installed;
  const auto updater = installed.updater();
  ASSERT_TRUE(updater) << updater.error();
  const fs::path package = installed.dir / "p.tar.gz";
  // The contents are the same in all cases; only the offered version and what the signature claims
  // differ.
  test_support::write_package(package, test_support::installation("0.9.0"));
  const SigningKey& key = installed.key;
  // The first case is an old, properly signed package offered under a higher version. In the
  // second, offer and signature agree but the version equals the running one. The third is signed
  // for another platform, and the last has a valid signature whose comment says nothing about a
  // release.
  const struct {
    std::string offered;
    std::string signature;
    std::string error;
  } cases[] = {
      {"0.99.0", key.sign_release(package, "0.9.0"),
       "the package is signed as version 0.9.0, not the offered 0.99.0"},
      {"0.10.0", key.sign_release(package, "0.10.0"),
       "the package's version 0.10.0 is not newer than the running 0.10.0"},
      {"0.99.0", key.sign_release(package, "0.99.0", "windows-x64"),
       "the package is signed for windows-x64, not linux-x64"},
      {"0.99.0", key.sign(package), "the signature's trusted comment names no version"},
  };
  for (const auto& c : cases) {
    installed.server.offer(c.offered, c.signature, read_file(package));
    // Built by hand instead of through check, which would not return the offer of 0.10.0. This
    // shows that download compares the versions again for itself.
    const framework::Update update{
        "0.10.0", c.offered, std::nullopt, std::nullopt, installed.server.base() + "/package", c.signature};
    const auto downloaded = updater->download(
        update, [](auto, auto) {}, [] {}, {});
    // All four are refused by download itself, so no package comes into being that install could
    // take.
    ASSERT_FALSE(downloaded) << c.offered;
    EXPECT_EQ(downloaded.error(), c.error);
  }
  EXPECT_EQ(read_file(installed.install_dir / "corvi-desktop"), "old");
  EXPECT_THAT(installed.leftovers(), ::testing::IsEmpty());
}

TEST(UpdaterSweep, RemovesOnlyOldWorkFoldersOfThisInstallation) {
  // What a killed update left beside the installation goes at the next start;
  // a young one (an update under way in another instance) and others' stay.
  TempDir root("corvi-update-sweep");
  const fs::path install = root / "Corvi";
  fs::create_directories(install);
  // Only the first entry meets every condition: the leading dot, this installation's name and
  // sufficient age. Each of the others misses exactly one of them and must stay.
  const struct {
    const char* name;
    bool old;
    bool kept;
  } entries[] = {{".Corvi.update-AbC123", true, false},
                 {".Corvi.update-XyZ789", false, true},
                 {".Other.update-AbC123", true, true},
                 {"Corvi.update-AbC123", true, true}};
  for (const auto& entry : entries) {
    // The folders are not empty, so removing one has to be recursive.
    fs::create_directories(root / entry.name / "staging");
    write_file(root / entry.name / "staging" / "corvi-desktop", "half");
    // Set after the contents are written, because creating the staging folder inside would renew
    // the modification time.
    if (entry.old)
      fs::last_write_time(root / entry.name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  framework::sweep_update_work_folders(install);
  for (const auto& entry : entries)
    EXPECT_EQ(fs::exists(root / entry.name), entry.kept) << entry.name;
  // The installation itself lies in the folder being swept and must survive.
  EXPECT_TRUE(fs::exists(install));
}

}  // namespace
