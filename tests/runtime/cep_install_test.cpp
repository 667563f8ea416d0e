// The panel installer on temporary folders: status, the staged install and
// its swap, legacy copies, uninstall without following links, the start-up
// refresh, and the manifest and version readers.
#include "runtime/cep_install.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace cep_install;

// Creates the parent folders first, so tests can name nested files directly. An existing file is
// replaced, which the tests use to make an installed copy stale.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// `bundled_` is the source of an install and `root_` the folder that receives it. Both paths
// derive from `dir_`, which must therefore be declared first. `root_` is not created here, so a
// test can see whether a call creates it.
class CepInstall : public ::testing::Test {
 protected:
  // Gives the bundle a manifest with the bundle id, a script with the version, and files at
  // several depths, so that the comparison has to descend into subfolders.
  void SetUp() override {
    write_file(bundled_ / "CSXS/manifest.xml",
               "<ExtensionManifest ExtensionBundleId=\"com.corvi.ae.panel\">");
    write_file(bundled_ / "index.html", "<html></html>");
    write_file(bundled_ / "main.js", "const CEP_BRIDGE_VERSION = \"1.2.3\";\n");
    write_file(bundled_ / "host.jsx", "// host");
    write_file(bundled_ / "lib/CSInterface.js", "// lib");
    write_file(bundled_ / "host/util/a.jsx", "// a");
  }

  Json status() const { return cep_status_at(bundled_, root_, std::nullopt); }
  fs::path primary() const { return root_ / kBundleId; }
  // Lists entries of `root_` whose names begin with a dot, where an unfinished install or swap
  // would show. The iterator throws on a missing folder, so call this only after an install.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
    return names;
  }

  test_support::TempDir dir_{"cep"};
  const fs::path bundled_ = dir_.path() / "bundled";
  const fs::path root_ = dir_.path() / "extensions";
  // Handed to every install, uninstall and refresh in a test, so that calls from several threads
  // share one lock. Reading the status takes none.
  std::mutex installer_;
};

TEST_F(CepInstall, NothingInstalledIsReportedWithoutCreatingAnything) {
  // The status has to be taken before the folder check below, which proves that asking did not
  // create `root_`.
  const Json answer = status();
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(answer["installed"], false);
  EXPECT_EQ(answer["installedHealthy"], false);
  EXPECT_EQ(answer["bundleId"], "com.corvi.ae.panel");
  EXPECT_EQ(answer["bundledVersion"], "1.2.3");
  EXPECT_EQ(answer["legacyDuplicates"], Json::array());
  // This system's own facts: there is no application bundle the panel comes from.
  EXPECT_EQ(answer["source"], "Corvi bundled resource");
  EXPECT_EQ(answer["platform"], "linux");
  EXPECT_EQ(answer["updatePolicy"], "bundled-only");
  EXPECT_EQ(answer["managedByBackend"], false);
  // The primary location is listed even when nothing is there, with `exists` false and its values
  // unknown, null or missing.
  ASSERT_EQ(answer["installedTargets"].size(), 1u);
  const Json& target = answer["installedTargets"][0];
  EXPECT_EQ(target["exists"], false);
  EXPECT_EQ(target["version"], "unknown");
  EXPECT_TRUE(target["bundleId"].is_null());
  for (const auto& [name, hash] : target["hashes"].items())
    EXPECT_EQ(hash, "missing") << name;
  // Nested files are keyed by their path relative to the bundle, with forward slashes.
  EXPECT_TRUE(answer["bundledHashes"].contains("host/util/a.jsx"));
}

TEST_F(CepInstall, InstallSwapsInAFreshCopyAndLeavesNothingBehind) {
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  // Three disturbances before the second install: a changed file, a file the bundle does not have,
  // and a link inside the bundle itself.
  write_file(primary() / "main.js", "stale");
  write_file(primary() / "host/extra.jsx", "kept out of the comparison");
  fs::create_symlink("/etc", bundled_ / "host/link");
  EXPECT_EQ(status()["installedHealthy"], false);

  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  const Json answer = status();
  EXPECT_EQ(answer["installed"], true);
  EXPECT_EQ(answer["installedHealthy"], true);
  EXPECT_EQ(answer["installedVersion"], "1.2.3");
  // The extra file is gone because the second install replaces the whole folder; copying over the
  // old one would have kept it.
  EXPECT_FALSE(fs::exists(primary() / "host/extra.jsx"));
  // Looks at the entry itself instead of its target, so even a dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(primary() / "host/link")));
  // Links are left out of the bundle's hashes as well as of the copy. If they were hashed, a fresh
  // install could not compare as healthy.
  EXPECT_FALSE(answer["bundledHashes"].contains("host/link"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CepInstall, EveryShippedFileCountsTowardsHealth) {
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  for (const char* file : {"index.html", "lib/CSInterface.js", "host/util/a.jsx", "main.js"}) {
    SCOPED_TRACE(file);
    write_file(primary() / file, "changed");
    EXPECT_EQ(status()["installedHealthy"], false);
    // Reinstalling at the end of each round means the next file is the only difference when its
    // turn comes.
    ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  }
  write_file(primary() / "host/only-installed.jsx", "extra");
  // The comparison starts from the bundle's files, so a file found just in the installed copy does
  // not spoil its health.
  EXPECT_EQ(status()["installedHealthy"], true);
  fs::remove(primary() / "index.html");
  // The folder is still there, but a copy without `index.html` does not count as existing.
  EXPECT_EQ(status()["installedTargets"][0]["exists"], false);
}

TEST_F(CepInstall, ALegacyCopyOfTheSameBundleIsInstalledReportedAndRemoved) {
  // Written with spaces and single quotes on purpose: the id must be recognised in this form for
  // the folder to count as a legacy copy.
  write_file(root_ / "ae-cep-extension/CSXS/manifest.xml", "ExtensionBundleId = 'com.corvi.ae.panel'");
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  Json answer = status();
  // Installing leaves the legacy folder alone, and its presence does not make the primary copy
  // unhealthy.
  EXPECT_EQ(answer["installedHealthy"], true);
  ASSERT_EQ(answer["installedTargets"].size(), 2u);
  EXPECT_EQ(answer["installedTargets"][1]["legacyDuplicate"], true);
  // The primary target comes first and lacks the flag altogether, so readers must test for
  // presence and not just for false.
  EXPECT_FALSE(answer["installedTargets"][0].contains("legacyDuplicate"));

  ASSERT_TRUE(uninstall_cep_at(installer_, bundled_, root_));
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(root_ / "ae-cep-extension"));

  // Another bundle's legacy folder is not ours to touch.
  write_file(root_ / "ae-cep-extension/CSXS/manifest.xml", "ExtensionBundleId=\"com.other\"");
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  ASSERT_TRUE(uninstall_cep_at(installer_, bundled_, root_));
  EXPECT_TRUE(fs::exists(root_ / "ae-cep-extension/CSXS/manifest.xml"));
  // A folder with a foreign id is neither removed nor reported as a duplicate.
  EXPECT_EQ(status()["legacyDuplicates"], Json::array());
}

TEST_F(CepInstall, UninstallRemovesALinkItselfNotWhatItPointsTo) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere / "keep.txt", "mine");
  fs::create_directories(root_);
  // Here the install location itself is a link to a folder with someone's file in it.
  fs::create_directory_symlink(elsewhere, primary());
  ASSERT_TRUE(uninstall_cep_at(installer_, bundled_, root_));
  // A plain existence check follows the link and would also be false for a link whose target was
  // deleted, so the entry itself is examined.
  EXPECT_FALSE(fs::exists(fs::symlink_status(primary())));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));

  // A link inside an installed copy is not followed either.
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  // The recursive removal meets this link below `host` and has to delete the link without
  // descending into it.
  fs::create_directory_symlink(elsewhere, primary() / "host/outside");
  ASSERT_TRUE(uninstall_cep_at(installer_, bundled_, root_));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_EQ(status()["installed"], false);
}

TEST_F(CepInstall, RefreshReinstallsOnlyAnInstalledStaleCopy) {
  // Nothing is installed, so the refresh answers false, meaning no reinstall, and must not install
  // on its own.
  EXPECT_EQ(refresh_cep_at(installer_, bundled_, root_), false);
  EXPECT_FALSE(fs::exists(primary()));

  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  // An up-to-date copy is left alone as well.
  EXPECT_EQ(refresh_cep_at(installer_, bundled_, root_), false);

  write_file(primary() / "main.js", "const CEP_BRIDGE_VERSION = \"0.9\";");
  EXPECT_EQ(refresh_cep_at(installer_, bundled_, root_), true);
  EXPECT_EQ(status()["installedVersion"], "1.2.3");

  // Without `host.jsx` the copy no longer counts as installed, so the stale `main.js` triggers no
  // reinstall and the missing file stays missing.
  fs::remove(primary() / "host.jsx");
  write_file(primary() / "main.js", "stale");
  EXPECT_EQ(refresh_cep_at(installer_, bundled_, root_), false);
  EXPECT_FALSE(fs::exists(primary() / "host.jsx"));
}

TEST_F(CepInstall, ConcurrentInstallsAndUninstallsLeaveAWholeCopyOrNone) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // With eight threads, numbers 3 and 7 uninstall and the other six install, all under the
      // same mutex. Each call must succeed whichever order they get.
      EXPECT_TRUE(i % 4 == 3 ? uninstall_cep_at(installer_, bundled_, root_)
                             : install_cep_at(installer_, bundled_, root_));
    });
  for (auto& thread : threads)
    thread.join();
  // Whether a copy remains after the threads depends on which call ran last, so one more install
  // brings a known state before the checks.
  ASSERT_TRUE(install_cep_at(installer_, bundled_, root_));
  EXPECT_EQ(status()["installedHealthy"], true);
  EXPECT_TRUE(leftovers().empty());
}

TEST(CepReaders, BundleIdAndBridgeVersion) {
  const test_support::TempDir dir("cep-readers");
  // A missing id stands for "not readable". The first row allows blanks around the equals sign and
  // trims the value. In the second, the first occurrence is unquoted and decides the result; the
  // quoted one after it is not tried.
  const struct {
    const char* manifest;
    std::optional<std::string> id;
  } manifests[] = {
      {"<M ExtensionBundleId \t=  ' com.a.b ' />", "com.a.b"},
      {"ExtensionBundleId=com.a ExtensionBundleId=\"com.b\"", std::nullopt},
      {"ExtensionBundleId=\"unclosed", std::nullopt},
      {"ExtensionBundleId=\"  \"", std::nullopt},
      {"no attribute", std::nullopt},
  };
  for (const auto& [manifest, id] : manifests) {
    write_file(dir.path() / "CSXS/manifest.xml", manifest);
    EXPECT_EQ(read_extension_bundle_id(dir.path()), id) << manifest;
  }
  // A mention in a comment without an assignment is passed over. An empty quoted version is
  // returned as it is, while single quotes, unlike in the manifest, give `unknown`.
  const struct {
    const char* script;
    const char* version;
  } scripts[] = {
      {"// CEP_BRIDGE_VERSION is below\r\nconst CEP_BRIDGE_VERSION = \"2.0\";\r\n", "2.0"},
      {"CEP_BRIDGE_VERSION = \"\"", ""},
      {"CEP_BRIDGE_VERSION = '3.0'", "unknown"},
  };
  for (const auto& [script, version] : scripts) {
    write_file(dir.path() / "main.js", script);
    EXPECT_EQ(read_cep_bridge_version(dir.path()), version) << script;
  }
  // A missing script reads the same as one without a usable version.
  fs::remove(dir.path() / "main.js");
  EXPECT_EQ(read_cep_bridge_version(dir.path()), "unknown");
}

}  // namespace
