#pragma once

#include <string>
#include <vector>

// Media fixtures made by the tests with the ffmpeg command, cached for the whole test binary in
// one temporary directory. Each fixture is a few hundred milliseconds of distinct tones, one
// frequency per channel, so a swapped or duplicated channel shows.

// Makes (once) and returns the path of `name` in the fixture directory by running
// `ffmpeg -hide_banner -loglevel error -y <ffmpegArgs...> <path>`. Fails the test when ffmpeg fails.
std::string MakeFixture(const std::string& name, const std::vector<std::string>& ffmpegArgs);

// Arguments for a lavfi source of `channels` tone channels (channel k at 300 + 110 k Hz, amplitude
// high enough to use most of the 16-bit range) at `rate` Hz lasting `seconds`. `layout` is an
// FFmpeg channel layout name ("stereo", "5.1") or empty for an unnamed layout of that count.
std::vector<std::string> ToneSource(int channels, int rate, double seconds, const std::string& layout = "");

// 30 s of stereo tones at 44100 Hz as MP3: some 1,150 decoded buffers of 1,152 frames, enough for
// a test to stop a run part-way (a write failure, a signal) well before its end.
std::string LongStereoMp3();

// Decodes the first audio stream of `path` to interleaved 16-bit little-endian PCM with the
// ffmpeg command, keeping its rate and channel count: the independent reference decode.
std::string ReferenceDecodeS16(const std::string& path);

// The directory that holds the fixtures.
const std::string& FixtureDir();
