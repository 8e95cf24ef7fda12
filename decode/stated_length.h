#pragma once

// How long an input says its audio is, and when the audio that came falls short of that: an
// interrupted download or copy leaves a file whose header still promises the whole recording.

#include <cstdint>
#include <string>
#include <string_view>

// True for the demuxers (by FFmpeg's name) whose header, when it gives the audio's length at all,
// gives it exactly: WAV (the data chunk's size), AIFF (the frame count in COMM), FLAC (the total
// sample count in STREAMINFO), MP3 (the frame count of a Xing, Info or VBRI header; without one the
// demuxer states no length) and MP4/QuickTime (the durations of the sample table). Other demuxers
// give no length, an estimate from the bitrate, or one read from the end of the file itself (Ogg's
// last page, AVI's scaled down to the file's size), which a cut file cannot contradict.
bool StatesLengthExactly(std::string_view demuxer);

// The size in bytes of the data chunk that a WAV header states (RIFF, or the 64-bit size of the
// ds64 chunk in RF64 and BW64), read from the first bytes of the file. 0 when `head` is no such
// header, ends before the data chunk, or the size is one that states nothing: 0, or 0xFFFFFFFF as
// a writer that could not go back to its header leaves it.
std::uint64_t WavDataChunkBytes(std::string_view head);

// True when the decoded audio is more than one second and more than 1 % shorter than stated: the
// slack covers what decoders rightly leave out (an encoder's delay and padding, a partial last
// frame), which is a few hundredths of a second.
bool EndsEarly(double decodedSeconds, double statedSeconds);

// "Warning: The input ended after 12.3 s of its stated 60.0 s; it may be cut short." Tenths of a
// second: the two numbers are more than a second apart, and the stated length of a compressed
// stream is only exact to a frame or two.
std::string EarlyEndWarning(double decodedSeconds, double statedSeconds);
