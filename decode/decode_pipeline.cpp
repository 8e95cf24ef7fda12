#include "decode/decode_pipeline.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
}

#include "common/interrupt.h"
#include "decode/planar_float_to_s16.h"
#include "decode/s16_converter.h"

namespace {

// Decoders may return errors once the input has ended; after this many in a row while draining
// the stream is over (as on the caller's thread).
constexpr int kMaxDrainErrors = 64;

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// As on the caller's thread: an error other than running out of memory marks a damaged packet.
bool IsSkippableDecodeError(int error) { return error != AVERROR(ENOMEM); }

CodecContextPtr OpenDecoder(const PipelineSettings& settings) {
  CodecContextPtr decoder(avcodec_alloc_context3(settings.codec));
  if (!decoder) return nullptr;
  if (avcodec_parameters_to_context(decoder.get(), settings.parameters) < 0) return nullptr;
  decoder->pkt_timebase = settings.packetTimeBase;
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), settings.codec, nullptr) < 0) return nullptr;
  return decoder;
}

}  // namespace

PacketView ViewOfPacket(const AVPacket& packet) {
  PacketView view;
  view.data = packet.data;
  view.size = packet.size > 0 ? static_cast<std::size_t>(packet.size) : 0;
  std::size_t sideSize = 0;
  // libavcodec reads the skip from side data of at least 10 bytes (decode.c).
  if (const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
      skip != nullptr && sideSize >= 10) {
    view.skipSamples = AV_RL32(skip);
  }
  view.changesParameters = av_packet_get_side_data(&packet, AV_PKT_DATA_PARAM_CHANGE, nullptr) != nullptr ||
                           av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
  return view;
}

SharedPacket ShareFreshPacket(PacketPtr packet) { return SharedPacket(packet.release(), PacketDeleter()); }

unsigned UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// A thread of the pipeline, started with the termination signals blocked and joined when
// destroyed.
class DecodePipeline::Thread {
 public:
  using Body = void (DecodePipeline::*)();
  static std::unique_ptr<Thread> Start(DecodePipeline* owner, Body body) {
    auto thread = std::unique_ptr<Thread>(new Thread(owner, body));
    int rc;
    {
      const StopSignalsBlocked blocked;  // the new thread starts with this mask
      rc = pthread_create(&thread->id_, nullptr, &Thread::Run, thread.get());
    }
    if (rc != 0) return nullptr;
    thread->started_ = true;
    return thread;
  }
  ~Thread() {
    if (started_) pthread_join(id_, nullptr);
  }

 private:
  Thread(DecodePipeline* owner, Body body) : owner_(owner), body_(body) {}
  static void* Run(void* self) {
    auto* thread = static_cast<Thread*>(self);
    (thread->owner_->*thread->body_)();
    return nullptr;
  }

  DecodePipeline* owner_;
  Body body_;
  pthread_t id_{};
  bool started_ = false;
};

namespace {

// The 16-bit blocks of one group, one after the other. Grows as needed and keeps its memory when
// the group is used again, so that a long run allocates nothing per block.
class PcmBytes {
 public:
  // Room for `bytes` more (plus the conversion's slack) after what is there; null without memory.
  std::uint8_t* Extend(std::size_t bytes) {
    const std::size_t needed = size_ + bytes + kInterleaveOutputSlack;
    if (needed > capacity_) {
      const std::size_t capacity = std::max(needed, capacity_ * 2);
      std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
      if (!grown) return nullptr;
      if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = capacity;
    }
    return bytes_.get() + size_;
  }
  void Commit(std::size_t bytes) { size_ += bytes; }
  std::size_t size() const { return size_; }
  const std::uint8_t* at(std::size_t offset) const { return bytes_.get() + offset; }
  void Clear() { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

struct DecodePipeline::Group {
  // Makes a group taken by the caller ready to be filled again, keeping its memory. Called on the
  // reading thread, so that the packets are freed by the thread that allocated them: glibc keeps
  // an arena per thread, and freeing into another thread's arena costs far more (it slowed the
  // decoding of a 5.1 AAC stream by a third).
  void Reuse(std::uint64_t newIndex) {
    index = newIndex;
    preroll.clear();
    packets.clear();
    continues = false;
    ending = DecodeSource::Status::Packet;
    endingReason.clear();
    done = false;
    successorDeclined = false;
    output.clear();
    pcm.Clear();
    damagedAtEnd = false;
    result = Status::Item;
    reason.clear();
    clipped = 0;
  }

  std::uint64_t index = 0;
  std::vector<SharedPacket> preroll;
  std::vector<SharedPacket> packets;
  bool continues = false;  // must be decoded by the decoder that finished the group before
  // How the input went on after the group's packets: Packet (more groups), End or Failed.
  DecodeSource::Status ending = DecodeSource::Status::Packet;
  std::string endingReason;

  // Set by the worker that decodes it.
  bool done = false;
  bool successorDeclined = false;  // the next group decodes without this group's decoder
  // The group's output in stream order: blocks in `pcm`, and frames that the caller converts.
  struct Output {
    FramePtr frame;  // null: `length` bytes of `pcm` from `offset`
    std::size_t offset = 0;
    std::uint32_t length = 0;
    bool damagedBefore = false;
  };
  std::vector<Output> output;
  PcmBytes pcm;
  bool damagedAtEnd = false;
  Status result = Status::Item;  // Item: the stream goes on in the next group
  std::string reason;
  std::uint64_t clipped = 0;
};

namespace {

// Decodes packets into a group's output, the way the caller's thread decodes them without threads:
// every packet is sent, then every frame it gives is taken; a packet or frame that fails with
// anything but a lack of memory counts as damaged and is skipped.
template <typename Output>
class GroupDecoding {
 public:
  GroupDecoding(AVCodecContext* decoder, S16Converter* converter) : decoder_(decoder), converter_(converter) {}

  // Sends `packet` (null: the input has ended) and takes its frames, kept in `output` (blocks in
  // `pcm`) or, when `output` is null, dropped. Returns false when decoding cannot go on (`failure`
  // says why). `decoded` tells whether the packet went through without any error.
  bool Decode(const AVPacket* packet, std::vector<Output>* output, PcmBytes* pcm, bool* decoded) {
    *decoded = true;
    const int rc = avcodec_send_packet(decoder_, packet);
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
      if (!IsSkippableDecodeError(rc)) return Fail(ErrorText(rc));
      NoteDamage(output);
      *decoded = false;
    }
    return Receive(output, pcm, decoded, packet == nullptr);
  }

  // Takes every frame the decoder has ready (a decoder that goes on from where another thread
  // left it may still hold frames of the last packet it was given).
  bool Receive(std::vector<Output>* output, PcmBytes* pcm, bool* decoded, bool draining = false) {
    int drainErrors = 0;
    for (;;) {
      if (!frame_) frame_.reset(av_frame_alloc());
      if (!frame_) return Fail(ErrorText(AVERROR(ENOMEM)));
      const int rc = avcodec_receive_frame(decoder_, frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        if (!IsSkippableDecodeError(rc)) return Fail(ErrorText(rc));
        NoteDamage(output);
        *decoded = false;
        if (draining && ++drainErrors >= kMaxDrainErrors) return true;
        continue;
      }
      if (frame_->nb_samples <= 0 || frame_->ch_layout.nb_channels <= 0 || output == nullptr) {
        av_frame_unref(frame_.get());
        continue;
      }
      if (!Keep(output, pcm)) return false;
      drainErrors = 0;
    }
  }

  bool damagedSinceOutput() const { return damaged_; }
  const std::string& failure() const { return failure_; }

 private:
  void NoteDamage(std::vector<Output>* output) {
    if (output != nullptr) damaged_ = true;
  }
  bool Fail(std::string reason) {
    failure_ = std::move(reason);
    return false;
  }

  // The frame's 16-bit block when it is in the stream's format, else the frame as it is.
  bool Keep(std::vector<Output>* output, PcmBytes* pcm) {
    Output out;
    out.damagedBefore = damaged_;
    damaged_ = false;
    const AVFrame& frame = *frame_;
    if (converter_ != nullptr && converter_->MatchesTarget(frame)) {
      const std::uint64_t bytes = S16Converter::MatchingBytes(frame);
      std::uint8_t* block = bytes <= UINT32_MAX ? pcm->Extend(static_cast<std::size_t>(bytes)) : nullptr;
      if (block == nullptr) return Fail(ErrorText(AVERROR(ENOMEM)));
      const int rc = converter_->ConvertMatchingInto(frame, block, &out.length);
      if (rc < 0) return Fail("cannot convert the decoded audio to 16 bits: " + ErrorText(rc));
      out.offset = pcm->size();
      pcm->Commit(out.length);
      av_frame_unref(frame_.get());
    } else {
      out.frame = std::move(frame_);
    }
    output->push_back(std::move(out));
    return true;
  }

  AVCodecContext* decoder_;
  S16Converter* converter_;
  FramePtr frame_;
  bool damaged_ = false;
  std::string failure_;
};

}  // namespace

DecodePipeline::DecodePipeline(DecodeSource& source, const PipelineSettings& settings, GroupPlanner planner,
                               std::deque<SharedPacket> recent)
    : source_(source), settings_(settings), planner_(std::move(planner)), recent_(std::move(recent)) {}

std::unique_ptr<DecodePipeline> DecodePipeline::Start(DecodeSource& source, const PipelineSettings& settings,
                                                      CodecContextPtr& first, GroupPlanner planner,
                                                      std::deque<SharedPacket> recent) {
  std::unique_ptr<DecodePipeline> pipeline(
      new DecodePipeline(source, settings, std::move(planner), std::move(recent)));
  pipeline->first_ = std::move(first);
  for (unsigned i = 0; i < std::max(settings.workers, 1u); ++i) {
    std::unique_ptr<Thread> worker = Thread::Start(pipeline.get(), &DecodePipeline::Work);
    if (!worker) break;
    pipeline->threads_.push_back(std::move(worker));
  }
  std::unique_ptr<Thread> reader;
  if (!pipeline->threads_.empty()) reader = Thread::Start(pipeline.get(), &DecodePipeline::ReadPackets);
  if (!reader) {
    {
      std::lock_guard<std::mutex> lock(pipeline->mutex_);
      pipeline->stop_ = true;
    }
    pipeline->workReady_.notify_all();
    pipeline->threads_.clear();
    first = std::move(pipeline->first_);
    return nullptr;
  }
  pipeline->threads_.push_back(std::move(reader));
  return pipeline;
}

DecodePipeline::~DecodePipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  workReady_.notify_all();
  groupDone_.notify_all();
  roomFreed_.notify_all();
  threads_.clear();
}

void DecodePipeline::ReadPackets() {
  std::unique_ptr<Group> current = FreshGroup(0);
  std::uint64_t nextIndex = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || failedGroup_ != UINT64_MAX) return;
    }
    PacketPtr packet(av_packet_alloc());
    std::string reason;
    DecodeSource::Status status = DecodeSource::Status::Failed;
    if (packet) {
      status = source_.ReadPacket(packet.get(), &reason);
    } else {
      reason = ErrorText(AVERROR(ENOMEM));
    }
    if (status != DecodeSource::Status::Packet) {
      current->ending = status;
      current->endingReason = std::move(reason);
      Dispatch(std::move(current));
      return;
    }
    const PacketPlan plan = planner_.Plan(ViewOfPacket(*packet));
    SharedPacket shared = ShareFreshPacket(std::move(packet));
    if (plan.startsGroup) {
      if (!Dispatch(std::move(current))) return;
      current = FreshGroup(nextIndex++);
      const std::size_t count = std::min<std::size_t>(plan.preroll, recent_.size());
      current->preroll.assign(recent_.end() - static_cast<std::ptrdiff_t>(count), recent_.end());
    }
    if (plan.continues) current->continues = true;
    current->packets.push_back(shared);
    recent_.push_back(std::move(shared));
    if (recent_.size() > GroupPlanner::LongestPreroll(settings_.grouping)) recent_.pop_front();
  }
}

// A group to fill: one the caller has taken, or a new one.
std::unique_ptr<DecodePipeline::Group> DecodePipeline::FreshGroup(std::uint64_t index) {
  std::unique_ptr<Group> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      group = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (group) {
    group->Reuse(index);
  } else {
    group = std::make_unique<Group>();
    group->index = index;
  }
  return group;
}

bool DecodePipeline::Dispatch(std::unique_ptr<Group> group) {
  std::unique_lock<std::mutex> lock(mutex_);
  roomFreed_.wait(lock, [&] { return stop_ || groups_.size() < std::max(settings_.groupsAhead, 1u); });
  if (stop_) return false;
  groups_.push_back(std::move(group));
  lock.unlock();
  workReady_.notify_one();
  return true;
}

// Under the lock: waits until the group before `group` has finished and parked its decoder, and
// takes it. Null when the pipeline stops or a group before failed.
CodecContextPtr DecodePipeline::PredecessorDecoder(const Group& group, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t before = group.index - 1;
  groupDone_.wait(lock, [&] { return stop_ || failedGroup_ < group.index || parked_.count(before) != 0; });
  auto parked = parked_.find(before);
  if (parked == parked_.end()) return nullptr;
  CodecContextPtr decoder = std::move(parked->second);
  parked_.erase(parked);
  return decoder;
}

// Under the lock: the decoder for `group` when one is at hand (the first decoder, the one the
// group before parked, or, for a group that must continue, that one once it is parked); else null
// with `*fresh` set, and the worker opens one and decodes the preroll.
CodecContextPtr DecodePipeline::DecoderFor(Group& group, std::unique_lock<std::mutex>& lock, bool* fresh) {
  *fresh = false;
  if (group.index == 0) return std::move(first_);
  if (group.continues) return PredecessorDecoder(group, lock);
  const auto parked = parked_.find(group.index - 1);
  if (parked != parked_.end() && !settings_.independentGroups) {
    CodecContextPtr decoder = std::move(parked->second);
    parked_.erase(parked);
    return decoder;
  }
  *fresh = true;
  return nullptr;
}

// Under the lock: hands the group's output over and keeps its decoder for the group after it,
// unless that one has no use for it.
void DecodePipeline::Finish(Group& group, CodecContextPtr decoder) {
  group.done = true;
  if (group.result == Status::Failed) failedGroup_ = std::min(failedGroup_, group.index);
  if (decoder && group.result == Status::Item && !group.successorDeclined && !stop_) {
    parked_[group.index] = std::move(decoder);
  }
}

void DecodePipeline::Work() {
  S16Converter converter;
  const bool convert = settings_.layout != nullptr &&
                       converter.SetTarget(*settings_.layout, settings_.sampleRate) >= 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [&] {
      return stop_ || (!groups_.empty() && nextToClaim_ < groups_.front()->index + groups_.size());
    });
    if (stop_) return;
    Group& group = *groups_[nextToClaim_ - groups_.front()->index];
    ++nextToClaim_;
    if (failedGroup_ < group.index) {  // the caller stops before this group
      group.result = Status::End;
      group.done = true;
      groupDone_.notify_all();
      continue;
    }
    bool fresh = false;
    CodecContextPtr decoder = DecoderFor(group, lock, &fresh);
    if (!decoder && !fresh) {  // stopping, or a group before failed
      group.result = Status::End;
      group.done = true;
      groupDone_.notify_all();
      continue;
    }
    lock.unlock();

    const std::uint64_t clippedBefore = converter.clippedSamples();
    std::string failure;
    bool failed = false;
    if (fresh) {
      decoder = OpenDecoder(settings_);
      bool sufficient = false;
      if (decoder) {
        // The preroll: output dropped, damage not counted (its packets belong to the group before).
        GroupDecoding<Group::Output> preroll(decoder.get(), nullptr);
        std::size_t decodedPackets = 0;
        bool ok = true;
        for (const SharedPacket& packet : group.preroll) {
          bool decoded = false;
          ok = preroll.Decode(packet.get(), nullptr, nullptr, &decoded);
          if (!ok) break;
          decodedPackets += decoded ? 1 : 0;
        }
        sufficient = ok && (group.preroll.empty() ||
                            (GroupPlanner::PrerollMustDecodeAll(settings_.grouping)
                                 ? decodedPackets == group.preroll.size()
                                 : decodedPackets > 0));
      }
      lock.lock();
      if (sufficient) {
        // The decoder of the group before is of no use now: freed where it is parked, or not
        // parked at all.
        const auto parked = parked_.find(group.index - 1);
        if (parked != parked_.end()) {
          parked_.erase(parked);
        } else if (!groups_.empty() && groups_.front()->index < group.index) {
          groups_[group.index - 1 - groups_.front()->index]->successorDeclined = true;
        }
      } else {
        decoder = PredecessorDecoder(group, lock);
        if (!decoder) {
          group.result = Status::End;
          group.done = true;
          groupDone_.notify_all();
          continue;
        }
      }
      lock.unlock();
    }

    // The group is this worker's until it is marked done: nobody else touches its output.
    GroupDecoding<Group::Output> decoding(decoder.get(), convert ? &converter : nullptr);
    bool decoded = false;
    failed = !decoding.Receive(&group.output, &group.pcm, &decoded);
    for (const SharedPacket& packet : group.packets) {
      if (failed) break;
      failed = !decoding.Decode(packet.get(), &group.output, &group.pcm, &decoded);
    }
    if (!failed && group.ending == DecodeSource::Status::End) {
      failed = !decoding.Decode(nullptr, &group.output, &group.pcm, &decoded);
    }
    if (failed) failure = decoding.failure();

    lock.lock();
    group.damagedAtEnd = decoding.damagedSinceOutput();
    group.clipped = converter.clippedSamples() - clippedBefore;
    if (failed) {
      group.result = Status::Failed;
      group.reason = std::move(failure);
    } else if (group.ending == DecodeSource::Status::End) {
      group.result = Status::End;
    } else if (group.ending == DecodeSource::Status::Failed) {
      group.result = Status::Failed;
      group.reason = std::move(group.endingReason);
    }
    Finish(group, std::move(decoder));
    groupDone_.notify_all();
  }
}

DecodePipeline::Result DecodePipeline::Next(Item* item) {
  for (;;) {
    if (taking_) {
      if (takingAt_ < taking_->output.size()) {
        Group::Output& out = taking_->output[takingAt_++];
        item->frame = std::move(out.frame);
        item->block = item->frame ? nullptr : taking_->pcm.at(out.offset);
        item->length = out.length;
        Result result{Status::Item, pendingDamage_ || out.damagedBefore, {}};
        pendingDamage_ = false;
        return result;
      }
      pendingDamage_ = pendingDamage_ || taking_->damagedAtEnd;
      clipped_ += taking_->clipped;
      const Status status = taking_->result;
      std::string reason = std::move(taking_->reason);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(taking_));
      }
      if (status != Status::Item) {
        Result result{status, pendingDamage_, std::move(reason)};
        pendingDamage_ = false;
        return result;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    groupDone_.wait(lock, [&] { return stop_ || (!groups_.empty() && groups_.front()->done); });
    if (stop_) return {Status::Failed, false, "decoding was stopped"};
    taking_ = std::move(groups_.front());
    groups_.pop_front();
    takingAt_ = 0;
    lock.unlock();
    roomFreed_.notify_one();
  }
}
