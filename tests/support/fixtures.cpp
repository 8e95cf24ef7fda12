#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/process.h"

const std::string& FixtureDir() {
  // Shared by every test process of the build (ctest runs each test on its own), so each fixture
  // is made once per build tree.
  static const std::string dir = [] {
    const std::string d = QUILLORY_FIXTURE_DIR;
    mkdir(d.c_str(), 0755);
    return d;
  }();
  return dir;
}

std::string MakeFixture(const std::string& name, const std::vector<std::string>& ffmpegArgs) {
  // The arguments are part of the cached name, so a changed recipe never reuses a stale file.
  std::string recipe;
  for (const auto& a : ffmpegArgs) recipe += a + '\0';
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(recipe));
  const std::string fileName = stem + "-" + hash + ext;
  const std::string path = FixtureDir() + "/" + fileName;
  if (PathExists(path)) return path;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
  // Made under a name of this process's own, then renamed into place: test processes running side
  // by side never see a half-written fixture.
  const std::string partial = FixtureDir() + "/partial-" + std::to_string(getpid()) + "-" + fileName;
  argv.push_back(partial);
  const ProcessResult r = RunProcess(argv);
  EXPECT_EQ(r.exitStatus, 0) << "ffmpeg failed to make " << name << ": " << r.err;
  if (r.exitStatus == 0) std::rename(partial.c_str(), path.c_str());
  return path;
}

std::vector<std::string> ToneSource(int channels, int rate, double seconds, const std::string& layout) {
  std::string exprs;
  for (int k = 0; k < channels; ++k) {
    if (k > 0) exprs += '|';
    exprs += "0.8*sin(" + std::to_string(300 + 110 * k) + "*2*PI*t)";
  }
  std::string source = "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
  if (!layout.empty()) source += ":c=" + layout;
  return {"-f", "lavfi", "-i", source};
}

std::string LongStereoMp3() {
  std::vector<std::string> args = ToneSource(2, 44100, 30, "stereo");
  args.insert(args.end(), {"-c:a", "libmp3lame"});
  return MakeFixture("long-stereo.mp3", args);
}

std::string ReferenceDecodeS16(const std::string& path) {
  const ProcessResult r = RunProcess({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                                      "-map", "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  EXPECT_EQ(r.exitStatus, 0) << "reference decode of " << path << " failed: " << r.err;
  return r.out;
}
