// Installing like a Linux tool: the binary and its manual page under a prefix, and back out again.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "support/process.h"

namespace {

// groff with -ww turns on every warning and -z discards the rendered page, so the only output left
// is diagnostics; any text on standard error fails the test.
TEST(ManualPage, RendersWithoutWarnings) {
  const ProcessResult r = RunProcess({"groff", "-ww", "-man", "-z", std::string(QUILLORY_SOURCE_DIR) + "/doc/quillory.1"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Install, InstallsRunsAndUninstallsCleanly) {
  TempDir prefix;
  const std::string make = "make";
  // The build and install directories go to make as variables, so install and uninstall both act
  // on this temporary prefix and never on the system one.
  const std::vector<std::string> common = {make, "--no-print-directory", "-C", QUILLORY_SOURCE_DIR,
                                           "BUILD_DIR=" + std::string(QUILLORY_BUILD_DIR),
                                           "PREFIX=" + prefix.path()};
  auto withTarget = [&](const char* target) {
    std::vector<std::string> argv = common;
    argv.push_back(target);
    return argv;
  };

  const ProcessResult installed = RunProcess(withTarget("install"));
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
  EXPECT_TRUE(PathExists(prefix / "bin/quillory"));
  EXPECT_TRUE(PathExists(prefix / "share/man/man1/quillory.1"));

  // Two channels at 8000 Hz for 0.2 s, as 16-bit PCM.
  auto args = ToneSource(2, 8000, 0.2, "stereo");
  args.insert(args.end(), {"-c:a", "pcm_s16le"});
  const std::string input = MakeFixture("install-stereo.wav", args);
  TempDir out;
  // The run uses the installed copy under the prefix, not the build tree's binary.
  const ProcessResult run = RunProcess({prefix / "bin/quillory", input, out.path()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(PathExists(out / "Channel_2.wav"));

  const ProcessResult removed = RunProcess(withTarget("uninstall"));
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  // Uninstall must also remove the directories that install created, leaving the prefix empty.
  EXPECT_TRUE(ListDirectory(prefix.path()).empty());
}

}  // namespace
