#pragma once

// Decoding ahead of the caller, on threads of its own, with every sample as one decoder gives it.
// Used by decode/ffmpeg_decoder.cpp once Open has decoded its look-ahead.
//
// One thread reads the stream's packets in order and cuts them into groups of consecutive
// packets where decode/packet_groups.h allows (its places depend on the stream alone, never on the
// number of threads). Worker threads take the groups in order. A group is decoded by a decoder
// of its own, opened afresh, after its preroll (the packets before it, whose output is thrown
// away); or by the decoder that finished the group before it, when that one is free by the time
// the group is taken, or when the group must continue it (a codec that is not cut, or a packet
// the rules cannot vouch for). A preroll that did not decode as its codec needs hands the group
// over to that decoder too. The caller takes the decoded groups in order.
//
// Bounds: at most `groupsAhead` groups are handed to workers and not yet taken by the caller, and
// groups are cut by size, so memory does not grow with the input. A group's output is handed
// over when the group is complete.
//
// Threads: every thread is started with SIGINT, SIGTERM and SIGHUP blocked, so that those signals
// reach the caller's thread (where the run notes them, and where an RF64 move holds them off). The
// destructor stops and joins every thread, whatever state they are in: a read that waits on a
// pipe gives up within the input's poll interval once the input is told to stop (the caller's
// job, before destroying the pipeline).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "decode/ffmpeg_handles.h"
#include "decode/packet_groups.h"

// Where the pipeline's packets come from: called on the pipeline's reading thread only.
class DecodeSource {
 public:
  enum class Status { Packet, End, Failed };
  // The next packet of the audio stream; with Failed, `reason` says why.
  virtual Status ReadPacket(AVPacket* packet, std::string* reason) = 0;

 protected:
  ~DecodeSource() = default;
};

// Packets are shared between a group and the prerolls of the groups after it.
using SharedPacket = std::shared_ptr<const AVPacket>;
SharedPacket ShareFreshPacket(PacketPtr packet);

// What decode/packet_groups.h needs to know of a packet.
PacketView ViewOfPacket(const AVPacket& packet);

struct PipelineSettings {
  GroupedCodec grouping = GroupedCodec::None;
  unsigned workers = 1;
  unsigned groupsAhead = 3;
  // Every group with a preroll is decoded after it by a decoder of its own, even when the decoder
  // of the group before is free: tests use it so that each group start is decoded from its preroll.
  bool independentGroups = false;
  // How every decoder is opened: as the first one was.
  const AVCodec* codec = nullptr;
  const AVCodecParameters* parameters = nullptr;
  AVRational packetTimeBase{0, 1};
  // The stream's format. Workers convert frames in it to 16-bit blocks themselves; frames in
  // another format reach the caller as they are, for the conversions that must run in order.
  const AVChannelLayout* layout = nullptr;
  int sampleRate = 0;
};

class DecodePipeline {
 public:
  // A decoded frame, or its 16-bit block when a worker converted it. The block lies in memory
  // of the pipeline's and stays valid until the next call of Next.
  struct Item {
    FramePtr frame;
    const std::uint8_t* block = nullptr;
    std::uint32_t length = 0;
  };
  enum class Status { Item, End, Failed };
  struct Result {
    Status status = Status::End;
    bool damagedBefore = false;  // packets were skipped as damaged since the item before
    std::string reason;          // with Failed
  };

  // Starts the threads. `first` has decoded the stream's packets so far and goes on with the
  // packets after them; `planner` has seen those packets, and `recent` holds the last of them
  // (at most kMaxPrerollPackets) for prerolls. Returns null, with `first` untouched, when no thread
  // could be started.
  static std::unique_ptr<DecodePipeline> Start(DecodeSource& source, const PipelineSettings& settings,
                                               CodecContextPtr& first, GroupPlanner planner,
                                               std::deque<SharedPacket> recent);
  ~DecodePipeline();
  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  // The next decoded item, in the stream's order; End or Failed once, after the last item. Called
  // on one thread, the caller's.
  Result Next(Item* item);

  // Samples the workers' conversions clipped, in the groups taken so far.
  std::uint64_t ClippedSamples() const { return clipped_; }

 private:
  struct Group;
  class Thread;

  DecodePipeline(DecodeSource& source, const PipelineSettings& settings, GroupPlanner planner,
                 std::deque<SharedPacket> recent);
  void ReadPackets();
  bool Dispatch(std::unique_ptr<Group> group);
  std::unique_ptr<Group> FreshGroup(std::uint64_t index);
  void Work();
  CodecContextPtr DecoderFor(Group& group, std::unique_lock<std::mutex>& lock, bool* fresh);
  CodecContextPtr PredecessorDecoder(const Group& group, std::unique_lock<std::mutex>& lock);
  void Finish(Group& group, CodecContextPtr decoder);

  DecodeSource& source_;
  const PipelineSettings settings_;
  GroupPlanner planner_;                // reading thread only
  std::deque<SharedPacket> recent_;     // reading thread only
  std::uint64_t clipped_ = 0;           // caller's thread only

  std::mutex mutex_;
  std::condition_variable workReady_;   // a group to take, or stop
  std::condition_variable groupDone_;   // a group finished, a decoder parked, or stop
  std::condition_variable roomFreed_;   // the caller took a group, or stop
  bool stop_ = false;
  std::uint64_t failedGroup_ = UINT64_MAX;  // the first group whose decoding failed
  CodecContextPtr first_;                    // the first group's decoder, until taken
  std::deque<std::unique_ptr<Group>> groups_;  // handed to workers, not yet taken by the caller
  std::uint64_t nextToClaim_ = 0;
  std::map<std::uint64_t, CodecContextPtr> parked_;  // by the group each one finished
  std::vector<std::unique_ptr<Group>> spare_;        // groups taken, kept for their memory
  std::unique_ptr<Group> taking_;                    // caller's thread: the group being handed out
  std::size_t takingAt_ = 0;
  bool pendingDamage_ = false;

  std::vector<std::unique_ptr<Thread>> threads_;  // declared last: joined first
};

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned UsableCpuCount();
