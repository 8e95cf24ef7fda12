/*
 * Owning unique_ptr aliases for FFmpeg's codec contexts, codec parameters, packets and frames,
 * each releasing its object through the matching FFmpeg free function when the pointer is reset or
 * destroyed.
 */
#pragma once

// Owning handles for FFmpeg's objects, each freed by its own function. decode/ only.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

struct CodecContextDeleter {
  // The free function gets the address of the by-value parameter, so the null it writes back only
  // reaches that copy; unique_ptr clears its own pointer and calls a deleter only when it is
  // non-null.
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
