// Streams: user streams, memory and file streams, add-on streams, freeing, and the
// one place where a stream delivers data.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host.h"


namespace orfa {

namespace {

// A memory or file stream's delivery: copies from its data or decodes its file,
// wrapping at the end when it loops.
uint32_t ReadData(Channel *ch, uint8_t *out, uint32_t length, std::vector<SyncEvent> *events,
                  std::vector<BufferMark> *marks, double base, float *floats) {
  uint32_t done = 0;
  while (done < length && !ch->source_ended) {
    uint64_t pos = ch->taken;
    uint32_t n = uint32_t(std::min<uint64_t>(length - done, ch->data_length - pos));
    if (n && ch->file) {
      uint32_t got = ReadFileSamples(ch, pos, out + done, n);
      // A file that ends before its stated length (cut short, or unreadable from
      // there on) ends where the data does.
      if (got < n) {
        std::lock_guard<std::mutex> hold(ch->m);
        ch->data_length = pos + got;
        n = got;
      }
    } else if (n && floats) {
      ConvertToFloat(ch->samples + pos, floats + done / ch->sample_size, n / ch->sample_size,
                     ch->sample_size);
    } else if (n) {
      std::memcpy(out + done, ch->samples + pos, n);
    }
    const uint64_t size = ch->data_length;
    bool at_end = pos + n == size;
    // The leaf lock only where syncs may fall in the data: the position itself is
    // written under the ChannelLock, which every read holds (in the order TriggerSync
    // relies on: the position moves before the read looks for triggered events).
    std::unique_lock<std::mutex> hold(ch->m, std::defer_lock);
    if (ch->data_syncs.load(std::memory_order_acquire)) {
      hold.lock();
      CollectPositionEvents(ch, pos, n, at_end, size, base + done, events);
    }
    done += n;
    ch->taken = pos + n;
    if (!at_end) continue;
    if ((ch->flags & ORFA_SAMPLE_LOOP) && size) {
      ch->taken = 0;
      if (marks) marks->push_back(BufferMark{done, 0});
    } else {
      ch->source_ended = true;
    }
  }
  return done;
}

}  // namespace

uint32_t ProduceOnce(Channel *ch, uint8_t *out, uint32_t length, std::vector<SyncEvent> *events,
                     std::vector<BufferMark> *marks, double base, float *floats) {
  length -= length % ch->frame_bytes;
  if (ch->source_ended || ch->freed || length == 0) return 0;
  if (ch->kind == Kind::Memory || ch->kind == Kind::File)
    return ReadData(ch, out, length, events, marks, base, floats);

  uint32_t result = ch->proc(ch->handle, out, length, ch->user);
  bool end = (result & ORFA_STREAMPROC_END) != 0;
  uint32_t bytes = result & ~ORFA_STREAMPROC_END;
  if (bytes > length) bytes = end ? 0 : length;  // all ones reads as a bare end
  bytes -= bytes % ch->frame_bytes;
  std::lock_guard<std::mutex> hold(ch->m);
  uint64_t from = ch->taken.load(std::memory_order_relaxed);
  ch->taken.store(from + bytes, std::memory_order_release);
  if (end) ch->source_ended = true;
  CollectPositionEvents(ch, from, bytes, end, from + bytes, base, events);
  return bytes;
}

void *RetainStream(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return nullptr;
  if (ch->kind != Kind::Memory || !ch->decoding) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return nullptr;
  }
  ChannelRef *kept = AllocationFails() ? nullptr : new (std::nothrow) ChannelRef(std::move(ch));
  SetError(kept ? ORFA_OK : ORFA_ERROR_MEM);
  return kept;
}

void ReleaseStream(void *stream) { delete static_cast<ChannelRef *>(stream); }

uint32_t BorrowStreamData(void *stream, uint32_t length, const void **data) {
  if (!stream || !data || (length & 0x80000000u)) {
    SetError(ORFA_ERROR_ILLPARAM);
    return ORFA_FAIL32;
  }
  Channel *ch = static_cast<ChannelRef *>(stream)->get();
  *data = nullptr;
  length -= length % ch->frame_bytes;
  LockChannel(ch);
  // A free sets `freeing` before it waits for this lock: a borrow after that could meet
  // samples that a free sync released. What would fire a callback is left to
  // ORFA_ChannelGetData, so that no callback can free the stream while it is lent.
  int refused = ORFA_OK;
  if (ch->freed || ch->freeing.load()) refused = ORFA_ERROR_HANDLE;
  else if (ch->source_ended) refused = ORFA_ERROR_ENDED;
  else if (ch->data_syncs.load(std::memory_order_acquire) || ch->taken_waiting.load())
    refused = ORFA_ERROR_NOTAVAIL;
  if (refused != ORFA_OK || length == 0) {
    pthread_mutex_unlock(&ch->locks[0]);
    SetError(refused);
    return refused != ORFA_OK ? ORFA_FAIL32 : 0;
  }
  const uint64_t size = ch->data_length;
  const bool loops = (ch->flags & ORFA_SAMPLE_LOOP) && size;
  uint64_t pos = ch->taken;
  if (pos >= size && loops) pos = 0;  // at the loop point a read goes on from the start
  const uint32_t n = uint32_t(std::min<uint64_t>(length, size - pos));
  ch->taken = pos + n;
  if (pos + n == size) {
    if (loops) ch->taken = 0;
    else ch->source_ended = true;
  }
  SetError(ORFA_OK);
  if (n == 0) {  // no samples at all
    pthread_mutex_unlock(&ch->locks[0]);
    return 0;
  }
  *data = ch->samples + pos;
  return n;  // the ChannelLock stays held until ReturnStreamData
}

void ReturnStreamData(void *stream) {
  pthread_mutex_unlock(&static_cast<ChannelRef *>(stream)->get()->locks[0]);
}

uint32_t CreateStreamRecord(uint32_t rate, uint32_t chans, uint32_t flags, Kind kind,
                            ORFA_STREAMPROC *proc, void *user, const ORFA_STREAMFUNCTIONS *funcs,
                            std::vector<uint8_t> *data, uint32_t ctype,
                            std::shared_ptr<FileDecoder> file, uint64_t file_bytes,
                            const uint8_t *borrowed, uint64_t borrowed_bytes) {
  int device = CurrentDeviceOrError();
  if (device < 0) return 0;
  if (rate == 0) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  if (chans == 0 || chans > kMaxChannels) {
    SetError(ORFA_ERROR_FORMAT);
    return 0;
  }
  ChannelRef ch;
  try {
    if (AllocationFails()) throw std::bad_alloc();
    ch = std::make_shared<Channel>();
    ch->marks.push_back(BufferMark{0, 0});
  } catch (const std::bad_alloc &) {
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  ch->handle = NewHandle();
  ch->device = uint32_t(device);
  ch->rate = rate;
  ch->chans = chans;
  ch->flags = flags;
  ch->sample_size = SampleSize(flags);
  ch->frame_bytes = ch->sample_size * chans;
  ch->ctype = ctype;
  ch->kind = kind;
  ch->decoding = (flags & ORFA_STREAM_DECODE) != 0;
  ch->proc = proc;
  ch->user = user;
  if (funcs) ch->funcs = *funcs;
  if (data) {
    data->resize(data->size() - data->size() % ch->frame_bytes);
    ch->data.swap(*data);
    ch->data_length = ch->data.size();
    ch->samples = ch->data.data();
  } else if (borrowed) {
    ch->samples = borrowed;
    ch->data_length = borrowed_bytes - borrowed_bytes % ch->frame_bytes;
  }
  if (file) {
    ch->file = std::move(file);
    ch->data_length = file_bytes;
  }
  if (data || borrowed || ch->file) ch->source_ended = ch->data_length == 0 && !(flags & ORFA_SAMPLE_LOOP);
  ch->attributes[ORFA_ATTRIB_FREQ] = float(rate);
  ch->state = ch->decoding ? ORFA_ACTIVE_PLAYING : ORFA_ACTIVE_STOPPED;
  AddChannel(ch);
  SetError(ORFA_OK);
  return ch->handle;
}

uint32_t CreateAddonStream(uint32_t rate, uint32_t chans, uint32_t flags, ORFA_STREAMPROC *proc,
                           void *user, const ORFA_STREAMFUNCTIONS *funcs) {
  if (!proc) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  return CreateStreamRecord(rate, chans, flags, funcs ? Kind::Addon : Kind::User, proc, user, funcs,
                            nullptr, ORFA_CTYPE_STREAM);
}

BOOL FreeStream(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  // A free sync may free the stream again: that call has nothing left to do.
  if (ch->freeing.exchange(true)) {
    SetError(ORFA_OK);
    return TRUE;
  }
  // A memory stream's data lent in place stays where it is until it is given back: its
  // borrow holds the ChannelLock and runs no callback meanwhile.
  if (ch->kind == Kind::Memory) {
    ChannelLockGuard wait(ch.get());
  }
  FireType(ch.get(), ORFA_SYNC_FREE, 0);
  RemoveChannel(handle);
  ch->state = ORFA_ACTIVE_STOPPED;
  {
    ChannelLockGuard lock(ch.get());
    ch->freed = true;
    if (ch->kind == Kind::Addon && ch->funcs.Free) ch->funcs.Free(ch->user);
    std::lock_guard<std::mutex> hold(ch->m);
    FlushBuffer(ch.get());
    ch->syncs.clear();  // the buffer and data go with the last reference
    CountDataSyncs(ch.get());
  }
  SetError(ORFA_OK);
  return TRUE;
}

}  // namespace orfa

using namespace orfa;

ORFA_EXPORT uint32_t ORFA_StreamCreate(uint32_t rate, uint32_t chans, uint32_t flags,
                                       ORFA_STREAMPROC *proc, void *user) {
  return CreateAddonStream(rate, chans, flags, proc, user, nullptr);
}

ORFA_EXPORT uint32_t ORFA_StreamCreateMemory(const void *samples, uint64_t bytes, uint32_t rate,
                                             uint32_t chans, uint32_t flags) {
  if ((!samples && bytes) || bytes > SIZE_MAX) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  if (flags & ORFA_STREAM_MEMORY_NOCOPY) {
    // An empty stream still reads as a memory stream that has ended.
    static const uint8_t kNone = 0;
    const uint8_t *at = bytes ? static_cast<const uint8_t *>(samples) : &kNone;
    return CreateStreamRecord(rate, chans, flags, Kind::Memory, nullptr, nullptr, nullptr, nullptr,
                              ORFA_CTYPE_STREAM_MEMORY, nullptr, 0, at, bytes);
  }
  std::vector<uint8_t> data;
  try {
    if (AllocationFails()) throw std::bad_alloc();
    data.assign(static_cast<const uint8_t *>(samples), static_cast<const uint8_t *>(samples) + bytes);
  } catch (const std::bad_alloc &) {
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  return CreateStreamRecord(rate, chans, flags, Kind::Memory, nullptr, nullptr, nullptr, &data,
                            ORFA_CTYPE_STREAM_MEMORY);
}

ORFA_EXPORT uint32_t ORFA_StreamCreateFile(const char *path, uint32_t flags) {
  if (!path) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  return OpenFileStream(path, flags);
}

ORFA_EXPORT BOOL ORFA_StreamGetDecodeLoss(uint32_t handle, ORFA_DECODELOSS *loss) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  if (!loss) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  if (!FileDecodeLoss(ch.get(), loss)) {
    SetError(ORFA_ERROR_HANDLE);
    return FALSE;
  }
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_StreamFree(uint32_t handle) { return FreeStream(handle); }

ORFA_EXPORT BOOL ORFA_MusicFree(uint32_t handle) {
  (void)handle;
  SetError(ORFA_ERROR_HANDLE);
  return FALSE;
}
