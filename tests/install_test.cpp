// Installing like a Linux tool: the binary and its manual page under a prefix, and back out again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"

namespace {

TEST(ManualPage, RendersWithoutWarnings) {
  const ProcessResult r = RunProcess({"groff", "-ww", "-man", "-z", std::string(QUILLORY_SOURCE_DIR) + "/doc/quillory.1"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
}

ProcessResult Make(const std::string& target, const std::vector<std::string>& variables) {
  std::vector<std::string> argv = {"make", "--no-print-directory", "-C", QUILLORY_SOURCE_DIR,
                                   "BUILD_DIR=" + std::string(QUILLORY_BUILD_DIR)};
  argv.insert(argv.end(), variables.begin(), variables.end());
  argv.push_back(target);
  return RunProcess(argv);
}

// Straight into a prefix, and staged under DESTDIR as a package build does (the prefix then is
// where the files will live, and nothing of it exists in the staging directory beforehand).
// One after the other: both use the build tree's record of the directories that install made.
TEST(Install, InstallsRunsAndUninstallsCleanly) {
  auto args = ToneSource(2, 8000, 0.2, "stereo");
  args.insert(args.end(), {"-c:a", "pcm_s16le"});
  const std::string input = MakeFixture("install-stereo.wav", args);

  for (const bool staged : {false, true}) {
    TempDir root;
    const std::vector<std::string> variables =
        staged ? std::vector<std::string>{"DESTDIR=" + root.path(), "PREFIX=/usr/local"}
               : std::vector<std::string>{"PREFIX=" + root.path()};
    const std::string installed = staged ? root / "usr/local" : root.path();
    SCOPED_TRACE(staged ? "DESTDIR" : "PREFIX");

    const ProcessResult install = Make("install", variables);
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    EXPECT_TRUE(PathExists(installed + "/bin/quillory"));
    EXPECT_TRUE(PathExists(installed + "/share/man/man1/quillory.1"));

    TempDir out;
    const ProcessResult run = RunProcess({installed + "/bin/quillory", input, out.path()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(PathExists(out / "Channel_2.wav"));

    const ProcessResult uninstall = Make("uninstall", variables);
    ASSERT_EQ(uninstall.exitStatus, 0) << uninstall.out << uninstall.err;
    EXPECT_EQ(RunProcess({"find", root.path(), "-mindepth", "1"}).out, "");
  }
}

// Building and installing need neither GoogleTest nor Google Benchmark; asking for the tests
// without GoogleTest fails instead of building a suite with no tests in it.
TEST(Install, ConfiguresWithoutTheTestAndBenchmarkLibraries) {
  struct Case {
    const char* tests;
    bool configures;
  };
  for (const Case& c : {Case{"AUTO", true}, Case{"ON", false}}) {
    TempDir tree;
    const ProcessResult r = RunProcess({"cmake", "-S", QUILLORY_SOURCE_DIR, "-B", tree.path(), "-G", "Ninja",
                                        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                        "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                                        std::string("-DQUILLORY_TESTS=") + c.tests});
    EXPECT_EQ(r.exitStatus == 0, c.configures) << c.tests << "\n" << r.out << r.err;
    if (!c.configures) continue;
    const std::string ninja = ReadFileBytes(tree / "build.ninja");
    EXPECT_NE(ninja.find("build quillory:"), std::string::npos);
    EXPECT_NE(ninja.find("build install:"), std::string::npos);
    EXPECT_EQ(ninja.find("quillory_tests"), std::string::npos);
    EXPECT_EQ(ninja.find("splitter_bench"), std::string::npos);
  }
}

}  // namespace
