/*
 * Checks the list of folders that thumbnails may be read from, including its order, with and
 * without an app data folder and a project.
 */
#include "media/media_tools.h"

namespace fs = std::filesystem;

namespace {

TEST(ThumbnailReadRoots, ListsAppDataTempAndProjectFolders) {
  const fs::path snapshots = fs::temp_directory_path() / "corvi-snapshots";
  struct Case {
    std::optional<fs::path> app_data;
    std::optional<std::string_view> project;
    std::vector<fs::path> expected;
  };
  // The project path keeps its trailing space, while a project of nothing but white space counts
  // as none.
  const Case cases[] = {
      {"/data/app",
       "/work/Shot 1 ",
       {"/data/app/attachments", "/data/app/generated", snapshots, "/work/Shot 1 /corvi-snapshots",
        "/work/Shot 1 "}},
      {std::nullopt, " \t", {snapshots}},
      {std::nullopt, std::nullopt, {snapshots}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_tools::thumbnail_read_roots(c.app_data, c.project), c.expected);
  }
}

}  // namespace
