// Quarantine and put-back act in the folders they checked: a user's folder swapped for a link to
// a private folder between the check and the move never steers a file out of or into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "clean_win/cleanup_machine.h"
#include "support/links.h"

namespace brevant {
namespace {

constexpr std::string_view kCase = testing::kCleanupCase;

TEST(FolderSwap, ALinkSwappedInBeforeTheMoveSteersNothing) {
  struct Case {
    const char* what;
    // Acts on the user's folder pd/user/Temp while the hook swaps it for a link to private/.
    std::function<void(const testing::TempFolder&, const std::string& state)> act;
    std::string user_file;  // where the user's file is afterwards, below the swapped-away folder
  };
  const Case cases[] = {
      {"quarantine of a file in the folder",
       [](const testing::TempFolder& root, const std::string& state) {
         root.write("pd/user/Temp/a.exe", "user's");
         auto moved = quarantine_file(state, kCase, root.file("pd/user/Temp/a.exe"),
                                      "program file", 10);
         ASSERT_TRUE(moved.has_value()) << moved.error().why;
         EXPECT_EQ(root.read("state/quarantine/" + std::string(kCase) + "/00-a.exe"), "user's");
       },
       ""},
      {"put-back of a file into the folder",
       [](const testing::TempFolder& root, const std::string& state) {
         std::string kept = root.write("state/quarantine/" + std::string(kCase) + "/00-b.exe",
                                       "user's");
         Json step = {{"do", "moved"}, {"kind", "program file"},
                      {"where", root.file("pd/user/Temp/b.exe")},
                      {"kept", kept}, {"mode", 438}, {"uid", 0}, {"gid", 0}};
         root.write("state/cleanup/" + std::string(kCase) + ".json",
                    dump_json(Json{{"at", 1}, {"steps", {step}}}));
         auto counts = restore_cleanup(state, kCase, 20);
         ASSERT_TRUE(counts.has_value());
         EXPECT_EQ(counts->restored, 1u);
       },
       "b.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakePlatform fake;
    testing::UserAndPrivateFolders places(fake);
    const testing::TempFolder& root = places.root;
    bool swapped = false;
    bool held = false;
    bool links = true;
    fake.files.before_move([&] {
      if (swapped) return;
      swapped = true;
      std::error_code refused;
      std::filesystem::rename(root.file("pd/user/Temp"), root.file("pd/user/Temp.away"), refused);
      // The Windows backend holds every folder it opened without letting it be renamed, so
      // there the swap itself is refused and the move goes where it was checked.
      held = static_cast<bool>(refused);
      if (!held) links = testing::make_symlink(root.file("private"), root.file("pd/user/Temp"));
    });
    c.act(root, places.state);
    if (!links) GTEST_SKIP() << testing::kNoLinksReason;
    EXPECT_TRUE(swapped);
    places.expect_private_untouched();
    if (held) continue;
    if (!c.user_file.empty()) {
      EXPECT_EQ(root.read("pd/user/Temp.away/" + c.user_file), "user's");
    }
  }
}

}  // namespace
}  // namespace brevant
