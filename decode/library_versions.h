#pragma once

#include <string>
#include <vector>

// One of FFmpeg's libraries as this process runs it.
struct LibraryVersion {
  std::string name;  // "libavformat"
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
};

// The versions of the FFmpeg libraries that the decoding layer is linked with, as the shared
// libraries loaded at run time report them (which may be newer than the headers the tool was
// built against): libavformat, libavcodec, libswresample, libavutil, in this order.
std::vector<LibraryVersion> FfmpegLibraryVersions();
