#pragma once

// Where the packets of one audio stream may be cut into groups that separate decoders decode side
// by side, each group after a preroll of the packets before it whose output is thrown away, so
// that every sample comes out exactly as one decoder running over the whole stream would give it.
// Used by decode/decode_pipeline.cpp; FFmpeg-free, so that its rules can be tested on bytes.
//
// A group may start at a packet only where the state of the codec's decoder after the preroll is
// provably the state one decoder has there. That rests on reading each decoder in the FFmpeg
// release we link (libavcodec 59, FFmpeg 5.1):
//
// - FLAC (flacdec.c): a frame is decoded from its own bytes alone. The only things carried from
//   frame to frame are STREAMINFO's values and the sample rate that the last frame header named;
//   a header whose rate code says "as before" takes that one. So groups need no preroll as long
//   as no frame header names another rate than STREAMINFO's; after one that does, none starts.
// - Vorbis (vorbisdec.c): between packets the decoder keeps the second half of the last block's
//   inverse MDCT (`saved`), that block's size (`previous_window`) and whether a packet was
//   decoded yet (`first_frame`, the first one gives no output). A packet that decodes sets all
//   three from its own bits; one that fails changes none. So the state after a preroll that holds
//   at least one packet that decodes is one decoder's; the decoding side checks that (see
//   PrerollMustDecode). Packets that carry the stream's headers again (a chained Ogg file) set up
//   the decoder anew; no group starts after one.
// - MP3 (mpegaudiodec_template.c, the float decoder): a frame's main data may begin up to 511
//   bytes back in the main data of the frames before it (the bit reservoir, `last_buf`); each
//   granule's inverse MDCT adds the half block kept from the granule before (`mdct_buf`); the
//   polyphase synthesis keeps the last 16 blocks of 32 samples (`synth_buf`, less than one
//   granule of 18 blocks); and a frame is labelled with the sample rate of the frame before it.
//   Given the frames a preroll holds, their sizes and their side information (main_data_begin
//   and every granule's part2_3_length), the reservoir the decoder holds after each frame is the
//   stretch of main data after the point where that frame's data ends (at most 512 bytes kept).
//   Once a frame's main data begins inside the preroll's own main data, the reservoir from then
//   on is one decoder's, byte for byte and in length; the frames after that one decode exactly,
//   and two exact granules before the group rebuild `mdct_buf` and `synth_buf`. MPlanner counts
//   that back from each candidate start, frame by frame. Every frame in a preroll must be a
//   plain layer III frame, one per packet, whose data stays inside its own bytes.
//   A frame that does not (a damaged or cut one) may make the decoder read up to a few bytes of
//   its buffer beyond what it copied there, or reach back to state older than a preroll (a
//   stream that turns from mono to stereo); the group that holds such a frame is decoded by the
//   decoder of the group before it instead of its own (see PacketPlan::continues).
//
// Every other codec stays on one decoder: AAC, AC-3 and E-AC-3 draw noise or dither from
// generators that run through the whole stream, Opus predicts from further back than any fixed
// preroll, and WMA v1/v2 (wmadec.c) draws its noise coding from a table index that runs through
// the whole stream (`noise_index`) and may reuse exponents from any earlier block. For them the
// planner still cuts the stream into groups, but each one continues the decoder of the one before.
//
// Start trimming: libavformat marks the first packet of an MP3 file with a LAME header with the
// samples to skip, and libavcodec drops them from the frames that follow, possibly across several
// frames. The planner is told when that skip has been used up (the first frame after such a packet
// has come out); a later packet that asks for a skip ends the cutting (its groups continue).

#include <array>
#include <cstddef>
#include <cstdint>

enum class GroupedCodec { None, Mp3, Flac, Vorbis };

// What the planner needs to know of one packet of the stream.
struct PacketView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t skipSamples = 0;  // samples to drop at the start that the packet's side data asks for
  bool changesParameters = false;  // side data that may change the decoder's parameters or setup
};

struct PacketPlan {
  bool startsGroup = false;  // a new group starts at this packet
  // Packets right before this one that the new group's decoder decodes first, output discarded.
  unsigned preroll = 0;
  // The decoder of the group before must go on into the group that holds this packet: no
  // preroll can rebuild its state (the codec is not cut, cutting has ended, or this packet is one
  // that the rules above cannot vouch for).
  bool continues = false;
};

// The longest preroll any rule asks for: MP3's, whose frames at 8 kb/s carry a dozen bytes of main
// data each. Vorbis takes two packets: one that decodes is enough, a second covers a damaged one.
inline constexpr unsigned kMaxPrerollPackets = 64;
inline constexpr unsigned kVorbisPreroll = 2;
// The most bytes of packets in a group that continues the decoder before it (see Plan).
inline constexpr std::uint64_t kMaxContinuedGroupBytes = 512 * 1024;

class GroupPlanner {
 public:
  // `flacSampleRate`: the sample rate STREAMINFO gives (FLAC only; 0: none, and FLAC is not cut).
  explicit GroupPlanner(GroupedCodec codec, std::uint32_t flacSampleRate = 0);

  // The plan for the next packet of the stream, in order, every packet of the stream included.
  // No group starts before AllowGroups has been called; until then packets are only learnt from.
  PacketPlan Plan(const PacketView& packet);

  // From the next packet on, groups may start (the packets so far belong to the first group),
  // each at least `packetsPerGroup` packets after the one before. One that finds no place allowed
  // by four times that length continues the decoder before it. `skipPending`: samples asked to be
  // skipped have not all been dropped yet; then no group with a preroll of its own ever starts.
  void AllowGroups(unsigned packetsPerGroup, bool skipPending);

  // Whether groups with prerolls of their own may still start.
  bool Cutting() const { return cutting_; }

  // For the decoding side: whether a preroll of this codec only rebuilds the decoder's state when
  // every packet in it decoded (MP3), or when at least one did (Vorbis). (FLAC has no preroll.)
  static bool PrerollMustDecodeAll(GroupedCodec codec) { return codec == GroupedCodec::Mp3; }

  // The most packets a preroll of this codec holds: those the caller must keep at hand.
  static unsigned LongestPreroll(GroupedCodec codec) {
    return codec == GroupedCodec::Mp3 ? kMaxPrerollPackets : codec == GroupedCodec::Vorbis ? kVorbisPreroll : 0;
  }

 private:
  // What the MP3 rules know of one packet.
  struct Mp3Frame {
    enum class Kind {
      Nothing,  // no frame the decoder would decode: it leaves its state as it was
      Plain,    // a layer III frame filling the packet, its main data within its bytes
      Own,      // a frame whose effect on the decoder depends on its own bytes alone
      Unsafe,   // anything else
    };
    Kind kind = Kind::Nothing;
    int layer = 0;               // 0 for Nothing
    int channels = 0;
    int granules = 0;            // 2 (MPEG-1) or 1 (MPEG-2 and 2.5)
    int mainDataBegin = 0;       // bytes back into the reservoir where the frame's main data begins
    int mainDataBytes = 0;       // the frame's own main data: after header, CRC and side information
    int reservoirAfter = 0;      // bytes the decoder keeps after this frame, by the model above
  };
  static Mp3Frame ParseMp3(const PacketView& packet);
  unsigned Mp3Preroll(const Mp3Frame& start) const;  // kMaxPrerollPackets + 1: none possible
  bool ObserveFlac(const PacketView& packet);           // false: the rate latch may have moved

  const Mp3Frame& History(unsigned back) const;         // 1: the packet before the current one

  GroupedCodec codec_;
  unsigned packetsPerGroup_ = 1;
  std::uint32_t flacSampleRate_;
  bool allowed_ = false;
  bool cutting_ = true;
  std::uint64_t index_ = 0;      // of the current packet
  std::uint64_t lastStart_ = 0;  // index of the packet that started the current group
  std::uint64_t groupBytes_ = 0;  // bytes of the current group's packets
  std::uint64_t afterSkip_ = 0;  // the first packet after the last one that asked for a skip
  int lastLayer_ = 0;            // MP3: layer and channels of the last frame
  int lastChannels_ = 0;
  std::array<Mp3Frame, kMaxPrerollPackets + 1> mp3History_{};  // ring, by packet index
};
