#include "decode/packet_groups.h"

#include <algorithm>

namespace {

// Bits of a packet, most significant first. Reading past the end gives zeros and marks the reader.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size, std::size_t byteOffset)
      : data_(data), bits_(size * 8), position_(byteOffset * 8) {}
  std::uint32_t Read(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      std::uint32_t bit = 0;
      if (position_ < bits_) {
        bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
      } else {
        overrun_ = true;
      }
      value = (value << 1) | bit;
      ++position_;
    }
    return value;
  }
  bool overrun() const { return overrun_; }
  std::size_t bytePosition() const { return (position_ + 7) / 8; }

 private:
  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t position_;
  bool overrun_ = false;
};

// --- MPEG audio frame headers, as libavcodec's mpegaudiodecheader.c reads them ------------------

constexpr std::uint16_t kBitrateKbps[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

// ff_mpa_check_header: sync, no reserved version, layer, bit rate or rate.
bool ValidMpegAudioHeader(std::uint32_t header) {
  return (header & 0xffe00000u) == 0xffe00000u && (header & (3u << 19)) != (1u << 19) && (header & (3u << 17)) != 0 &&
         (header & (0xfu << 12)) != (0xfu << 12) && (header & (3u << 10)) != (3u << 10);
}

// The decoder's backstep limit: the reservoir it keeps holds at most this many bytes of each kind.
constexpr int kBackstepBytes = 512;

// A Huffman code that runs past the end of a granule reads at most this many bits beyond it
// (a 19-bit code, 13 linbits and a sign bit, rounded up generously).
constexpr int kLongestCodeOverrunBits = 64;

// --- FLAC frame headers, as libavcodec's flac.c reads them ---------------------------------------

constexpr int kFlacSampleRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// CRC-8 with polynomial 0x07 (AV_CRC_8_ATM), initial value 0.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t size) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The sample rate a FLAC frame header names (0: "the one before"), or -1 when the decoder would
// reject the header (ff_flac_decode_frame_header).
std::int64_t FlacHeaderSampleRate(const std::uint8_t* data, std::size_t size) {
  BitReader bits(data, size, 0);
  if (bits.Read(15) != 0x7FFC) return -1;
  bits.Read(1);  // variable block size
  const std::uint32_t blockSizeCode = bits.Read(4);
  const std::uint32_t rateCode = bits.Read(4);
  if (bits.Read(4) > 10) return -1;  // channel mode
  const std::uint32_t sampleSizeCode = bits.Read(3);
  if (sampleSizeCode == 3 || sampleSizeCode == 7) return -1;
  if (bits.Read(1) != 0) return -1;
  // The frame or sample number, in UTF-8's scheme (GET_UTF8).
  std::uint64_t value = bits.Read(8);
  std::uint32_t top = (value & 128) >> 1;
  if ((value & 0xc0) == 0x80 || value >= 0xFE) return -1;
  while ((value & top) != 0) {
    const std::uint32_t next = bits.Read(8) - 128u;
    if ((next >> 6) != 0) return -1;
    value = (value << 6) + next;
    top <<= 5;
  }
  if (blockSizeCode == 0) return -1;
  if (blockSizeCode == 6) bits.Read(8);
  if (blockSizeCode == 7) bits.Read(16);
  std::int64_t rate = 0;
  if (rateCode < 12) {
    rate = kFlacSampleRates[rateCode];
  } else if (rateCode == 12) {
    rate = static_cast<std::int64_t>(bits.Read(8)) * 1000;
  } else if (rateCode == 13) {
    rate = bits.Read(16);
  } else if (rateCode == 14) {
    rate = static_cast<std::int64_t>(bits.Read(16)) * 10;
  } else {
    return -1;
  }
  bits.Read(8);  // the header's CRC-8, which makes the CRC of the whole header 0
  if (bits.overrun() || Crc8(data, bits.bytePosition()) != 0) return -1;
  return rate;
}

}  // namespace

GroupPlanner::GroupPlanner(GroupedCodec codec, std::uint32_t flacSampleRate) : codec_(codec), flacSampleRate_(flacSampleRate) {
  if (codec_ == GroupedCodec::None || (codec_ == GroupedCodec::Flac && flacSampleRate_ == 0)) cutting_ = false;
}

void GroupPlanner::AllowGroups(unsigned packetsPerGroup, bool skipPending) {
  allowed_ = true;
  packetsPerGroup_ = std::max(packetsPerGroup, 1u);
  if (skipPending) cutting_ = false;
}

GroupPlanner::Mp3Frame GroupPlanner::ParseMp3(const PacketView& packet) {
  Mp3Frame frame;
  // The decoder skips zero bytes before a frame, and decodes nothing from fewer than 4 bytes, a
  // "TAG" block, a header it rejects or a free-format frame (whose size it does not know).
  std::size_t at = 0;
  while (at < packet.size && packet.data[at] == 0) ++at;
  if (packet.size - at < 4) return frame;
  const std::uint8_t* p = packet.data + at;
  const std::uint32_t header = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  const int bitrateIndex = static_cast<int>((header >> 12) & 0xf);
  if ((header >> 8) == 0x544147u /* "TAG" */ || !ValidMpegAudioHeader(header) || bitrateIndex == 0) return frame;

  const bool mpeg25 = (header & (1u << 20)) == 0;
  const int lsf = mpeg25 || (header & (1u << 19)) == 0 ? 1 : 0;
  const int layer = 4 - static_cast<int>((header >> 17) & 3);
  const int rate = kSampleRates[(header >> 10) & 3] >> (lsf + (mpeg25 ? 1 : 0));
  const int padding = static_cast<int>((header >> 9) & 1);
  const int kbps = kBitrateKbps[lsf][layer - 1][bitrateIndex];
  int frameSize = 0;
  if (layer == 1) {
    frameSize = (kbps * 12000 / rate + padding) * 4;
  } else if (layer == 2) {
    frameSize = kbps * 144000 / rate + padding;
  } else {
    frameSize = kbps * 144000 / (rate << lsf) + padding;
  }
  frame.layer = layer;
  frame.channels = ((header >> 6) & 3) == 3 ? 1 : 2;
  frame.granules = lsf != 0 ? 1 : 2;
  // Layers I and II keep no reservoir: whatever the packet holds, it is decoded from its own bytes.
  if (layer != 3) {
    frame.kind = Mp3Frame::Kind::Own;
    return frame;
  }
  // Several frames in one packet, a cut one, or zeros before it: left to the decoder of the group
  // before.
  frame.kind = Mp3Frame::Kind::Unsafe;
  if (at != 0 || packet.size != static_cast<std::size_t>(frameSize)) return frame;

  // Side information (mp_decode_layer3).
  const bool crc = (header & (1u << 16)) == 0;
  BitReader bits(packet.data, packet.size, 4 + (crc ? 2 : 0));
  int sideInfoBytes = 0;
  if (lsf != 0) {
    frame.mainDataBegin = static_cast<int>(bits.Read(8));
    bits.Read(frame.channels);
    sideInfoBytes = frame.channels == 1 ? 9 : 17;
  } else {
    frame.mainDataBegin = static_cast<int>(bits.Read(9));
    bits.Read(frame.channels == 1 ? 5 : 3);
    bits.Read(4 * frame.channels);  // scfsi
    sideInfoBytes = frame.channels == 1 ? 17 : 32;
  }
  int lengths[4] = {};
  int total = 0;
  int count = 0;
  bool rejected = false;  // the decoder stops at this side information
  for (int gr = 0; gr < frame.granules; ++gr) {
    for (int ch = 0; ch < frame.channels; ++ch) {
      lengths[count] = static_cast<int>(bits.Read(12));
      total += lengths[count++];
      if (bits.Read(9) > 288) rejected = true;  // big_values
      bits.Read(8);                             // global gain
      bits.Read(lsf != 0 ? 9 : 4);              // scalefac_compress
      if (bits.Read(1) != 0) {                  // block split
        if (bits.Read(2) == 0) rejected = true;  // block type
        bits.Read(1 + 2 * 5 + 3 * 3);
      } else {
        bits.Read(3 * 5 + 4 + 3);
      }
      bits.Read(lsf != 0 ? 2 : 3);
    }
  }
  frame.mainDataBytes = frameSize - 4 - (crc ? 2 : 0) - sideInfoBytes;
  if (bits.overrun() || frame.mainDataBytes < 0) return frame;
  // A frame whose side information the decoder rejects leaves as the reservoir the last bytes of
  // the packet, whatever came before: its effect is the packet's alone.
  if (rejected) {
    frame.kind = Mp3Frame::Kind::Own;
    return frame;
  }

  // Where the frame's main data ends, in bits from the start of its own main data (negative:
  // inside the reservoir).
  const int end = total - 8 * frame.mainDataBegin;
  if (end > 8 * frame.mainDataBytes) return frame;  // reads past its own bytes
  // The last granule that holds data: if it starts in the reservoir, the decoder reads it from its
  // copy of the reservoir and the frame's own bytes, and a code that runs past the granule's end
  // near the end of those bytes would read what lies beyond the copy.
  int last = count - 1;
  while (last >= 0 && lengths[last] == 0) --last;
  if (last >= 0 && end - lengths[last] < 0 && end > 8 * frame.mainDataBytes - kLongestCodeOverrunBits) return frame;

  // The reservoir after this frame: the main data after its end, the part before its own bytes
  // (when it ends in the reservoir) and at most 512 bytes of its own.
  const int ownKept = frame.mainDataBytes <= kBackstepBytes ? frame.mainDataBytes : std::min(kBackstepBytes, frameSize - 4);
  if (end >= 0) {
    const int tail = frame.mainDataBytes - (end + 7) / 8;
    frame.reservoirAfter = tail <= kBackstepBytes ? tail : std::min(kBackstepBytes, frameSize - 4);
  } else {
    frame.reservoirAfter = -end / 8 + ownKept;
  }
  frame.kind = Mp3Frame::Kind::Plain;
  return frame;
}

const GroupPlanner::Mp3Frame& GroupPlanner::History(unsigned back) const {
  return mp3History_[(index_ - 1 - back) % mp3History_.size()];
}

// The preroll before a group that starts at the current frame `start`, counted back:
//   1. the frames right before it whose granules rebuild the filter state: two granules, one
//      MPEG-1 frame or two MPEG-2 ones, with the start's channel count;
//   2. the frame before those, the first whose main data must lie within the preroll: its own
//      reservoir may differ, but after it the reservoir is one decoder's;
//   3. frames before it whose main data covers that frame's main_data_begin.
// Every frame counted must be plain. MPEG-1 granules may copy scale factors from the first
// granule of their frame, which is not decoded when the reservoir falls short; so the first
// exact frame must find the reservoir full.
unsigned GroupPlanner::Mp3Preroll(const Mp3Frame& start) const {
  constexpr unsigned kNone = kMaxPrerollPackets + 1;
  const std::uint64_t current = index_ - 1;
  if (start.kind != Mp3Frame::Kind::Plain) return kNone;
  unsigned back = 1;
  int granules = 0;
  while (granules < 2) {
    if (back > current || back > kMaxPrerollPackets) return kNone;
    const Mp3Frame& frame = History(back);
    if (frame.kind != Mp3Frame::Kind::Plain || frame.channels != start.channels) return kNone;
    granules += frame.granules;
    ++back;
  }
  if (back > current) return kNone;
  const Mp3Frame& firstInside = History(back);
  const Mp3Frame& firstExact = History(back - 1);
  if (firstInside.kind != Mp3Frame::Kind::Plain) return kNone;
  if (firstExact.granules == 2 && firstInside.reservoirAfter < firstExact.mainDataBegin) return kNone;
  int covered = 0;
  while (covered < firstInside.mainDataBegin) {
    ++back;
    if (back > current || back > kMaxPrerollPackets) return kNone;
    const Mp3Frame& frame = History(back);
    if (frame.kind != Mp3Frame::Kind::Plain) return kNone;
    covered += frame.mainDataBytes;
  }
  return back;
}

bool GroupPlanner::ObserveFlac(const PacketView& packet) {
  // Packets that are no frame (a header block, a comment) the decoder passes over; one that
  // starts like a frame either names the rate or is rejected. A rejected header changes nothing,
  // but ours may be stricter than FFmpeg's, so cutting stops there.
  if (packet.size < 2 || packet.data[0] != 0xFF || (packet.data[1] & 0xFE) != 0xF8) return true;
  const std::int64_t rate = FlacHeaderSampleRate(packet.data, packet.size);
  return rate == 0 || rate == static_cast<std::int64_t>(flacSampleRate_);
}

PacketPlan GroupPlanner::Plan(const PacketView& packet) {
  ++index_;
  const std::uint64_t current = index_ - 1;
  PacketPlan plan;
  if (packet.changesParameters || (allowed_ && packet.skipSamples > 0)) cutting_ = false;
  // A preroll must not hold a packet that asks for a skip: its decoder would drop the samples of
  // its own group instead of those of the preroll.
  if (packet.skipSamples > 0) afterSkip_ = current + 1;

  bool vouched = true;  // the decoder's state after this packet follows from the rules above
  Mp3Frame mp3;
  switch (codec_) {
    case GroupedCodec::Mp3:
      mp3 = ParseMp3(packet);
      mp3History_[current % mp3History_.size()] = mp3;
      if (mp3.kind == Mp3Frame::Kind::Unsafe) vouched = false;
      // The filter state of a channel that was silent, or of layer III after another layer, is
      // older than any preroll.
      if (mp3.layer != 0) {
        if (lastLayer_ != 0 && (mp3.layer != lastLayer_ || mp3.channels != lastChannels_)) vouched = false;
        lastLayer_ = mp3.layer;
        lastChannels_ = mp3.channels;
      }
      break;
    case GroupedCodec::Flac:
      if (!ObserveFlac(packet)) cutting_ = false;
      break;
    case GroupedCodec::Vorbis:
      // The identification header: the decoder sets itself up anew from the headers that follow.
      if (packet.size > 7 && packet.data[0] == 1) cutting_ = false;
      break;
    case GroupedCodec::None:
      break;
  }
  if (!allowed_) return plan;  // the first group's decoder starts at the first packet

  const std::uint64_t length = current - lastStart_;
  if (cutting_ && length >= packetsPerGroup_) {
    unsigned preroll = 0;
    if (codec_ == GroupedCodec::Mp3) preroll = Mp3Preroll(mp3);
    if (codec_ == GroupedCodec::Vorbis) preroll = static_cast<unsigned>(std::min<std::uint64_t>(kVorbisPreroll, current));
    // A preroll that would cost more than a quarter of its group waits for a longer group.
    if (preroll <= kMaxPrerollPackets && current - preroll >= afterSkip_ && length >= 4u * preroll) {
      plan.startsGroup = true;
      plan.preroll = preroll;
    }
  }
  // A group that only continues the decoder before it may end anywhere; it ends by its packets'
  // bytes too, for packets that decode to fewer bytes than they hold now and then (PCM's grow
  // after the first ones).
  const bool longEnough = length >= (cutting_ ? 4u : 1u) * packetsPerGroup_ ||
                          (!cutting_ && groupBytes_ >= kMaxContinuedGroupBytes);
  if (!plan.startsGroup && longEnough) {
    plan.startsGroup = true;
    plan.continues = true;
  }
  if (!vouched) plan.continues = true;
  if (plan.startsGroup) {
    lastStart_ = current;
    groupBytes_ = 0;
  }
  groupBytes_ += packet.size;
  return plan;
}
