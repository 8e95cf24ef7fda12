/*
 * Reports the major, minor and micro version numbers of four FFmpeg libraries, as the libraries
 * loaded at run time give them.
 */
#include "decode/library_versions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

namespace {

LibraryVersion Split(const char* name, unsigned version) {
  // The AV_VERSION_* macros unpack the one packed integer that each *_version() call returns.
  return LibraryVersion{name, AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version), AV_VERSION_MICRO(version)};
}

}  // namespace

std::vector<LibraryVersion> FfmpegLibraryVersions() {
  return {Split("libavformat", avformat_version()), Split("libavcodec", avcodec_version()),
          Split("libswresample", swresample_version()), Split("libavutil", avutil_version())};
}
