// The session: a reading thread that takes the peer's frames apart, a
// writing thread that sends the queued frames in batches, and the streams'
// state between them.
//
// Locks, in the order they are taken: the session's `mu`, a stream's `mu`,
// the send queue's `sendMu` (a stream's frames are queued in the order they
// are made). A stream that leaves the session on the peer's FIN or RST, or on
// a reset, leaves the map while its `mu` is held, so that whoever sees it
// ended sees it gone. A stream's `mu` is never held while taking the session's
// `mu`. The writing thread takes only `sendMu`.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "yamux/yamux.h"

namespace pelmar::yamux {

namespace {

// The most one Data frame carries.
constexpr size_t kMaxFrame = 128u << 10;
// Frames are sent in writes of up to this many bytes.
constexpr size_t kBatch = 512u << 10;
// While more than this waits to be sent, the reading thread stops reading:
// a peer that sends pings or opens streams without reading the answers is
// held back instead of growing the queue.
constexpr size_t kReaderRoom = 4u << 20;
// The connection is read in blocks of this size.
constexpr size_t kReadBlock = 64u << 10;

base::Error ended(std::string text) { return base::Error(base::Kind::kNotConnected, "yamux: " + std::move(text)); }

std::string frame(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  return EncodeHeader(Header{0, static_cast<uint8_t>(t), flags, id, length});
}

}  // namespace

std::string EncodeHeader(const Header& h) {
  std::string out(kHeaderSize, '\0');
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[at + i] = static_cast<char>(v & 0xff);
  };
  put(0, h.version, 1);
  put(1, h.type, 1);
  put(2, h.flags, 2);
  put(4, h.streamID, 4);
  put(8, h.length, 4);
  return out;
}

Header DecodeHeader(const char* p) {
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
    return v;
  };
  Header h;
  h.version = static_cast<uint8_t>(get(0, 1));
  h.type = static_cast<uint8_t>(get(1, 1));
  h.flags = static_cast<uint16_t>(get(2, 2));
  h.streamID = static_cast<uint32_t>(get(4, 4));
  h.length = static_cast<uint32_t>(get(8, 4));
  return h;
}

namespace internal {

struct StreamState {
  explicit StreamState(uint32_t i) : id(i) {}
  const uint32_t id;

  std::mutex mu;
  std::condition_variable readCv;         // data, the peer's end, a reset, the session's end
  std::condition_variable writeCv;        // window, a reset, the session's end
  std::deque<std::string> buf;            // guarded by mu: the peer's data not yet read
  size_t bufOff = 0;                      // guarded by mu: read of buf.front()
  size_t bufLen = 0;                      // guarded by mu: unread bytes in buf
  uint32_t recvWindow = kInitialWindow;   // guarded by mu: what the peer may still send
  uint64_t sendWindow = kInitialWindow;   // guarded by mu: what this side may still send
  bool acked = false;                     // guarded by mu: the opening was answered
  bool localFin = false;                  // guarded by mu: this side ended its data
  bool remoteFin = false;                 // guarded by mu: the peer ended its data
  bool reset = false;                     // guarded by mu
  bool released = false;                  // guarded by mu: closed here; the peer's data is dropped
  bool ended = false;                     // guarded by mu: the session ended
  std::optional<base::Error> sessionErr;  // guarded by mu
  base::Timer closeTimer;                 // guarded by mu
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::unique_ptr<base::Stream> c, Config o)
      : cfg(o), clock(o.clock ? *o.clock : base::SystemClock()), conn(std::move(c)) {}

  const Config cfg;
  base::Clock& clock;
  const std::unique_ptr<base::Stream> conn;
  // Ends with the session, and with it the session's timers.
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::condition_variable acceptCv;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<std::shared_ptr<StreamState>> backlog;          // guarded by mu: not yet accepted
  bool closed = false;                                       // guarded by mu
  bool remoteGoAway = false;                                 // guarded by mu
  std::optional<base::Error> err;                            // guarded by mu
  std::vector<std::function<void()>> onClose;                // guarded by mu
  uint32_t pingID = 0;                                       // guarded by mu
  std::optional<uint32_t> pingWaiting;                       // guarded by mu: the keep-alive ping unanswered
  base::Timer pingTimer;                                     // guarded by mu
  base::Timer keepTimer;                                     // guarded by mu

  std::mutex sendMu;
  std::condition_variable sendCv;  // frames queued, or the end
  std::condition_variable roomCv;  // the queue shrank, or the end
  std::deque<std::string> queue;   // guarded by sendMu
  size_t queued = 0;               // guarded by sendMu: bytes in queue
  bool sendClosed = false;         // guarded by sendMu: nothing more is queued
  bool flushThenClose = false;     // guarded by sendMu: the writer closes the connection once queue is sent

  // The reading thread's own.
  std::vector<char> in = std::vector<char>(kReadBlock);
  size_t inPos = 0, inEnd = 0;

  // The reading thread uses the connection and the clock until it ends;
  // closing the session waits for that.
  std::mutex readerMu;
  std::condition_variable readerCv;
  std::thread::id readerID;  // guarded by readerMu
  bool readerDone = false;   // guarded by readerMu

  void start() {
    auto self = shared_from_this();
    std::thread([self] {
      {
        std::lock_guard<std::mutex> l(self->readerMu);
        self->readerID = std::this_thread::get_id();
      }
      self->readLoop();
      std::lock_guard<std::mutex> l(self->readerMu);
      self->readerDone = true;
      self->readerCv.notify_all();
    }).detach();
    std::thread([self] { self->writeLoop(); }).detach();
    if (cfg.keepAlive) {
      std::lock_guard<std::mutex> l(mu);
      scheduleKeepAliveLocked();
    }
  }

  // ---- the send queue ----

  bool enqueue(std::string f) {
    std::lock_guard<std::mutex> l(sendMu);
    if (sendClosed) return false;
    queued += f.size();
    queue.push_back(std::move(f));
    sendCv.notify_one();
    return true;
  }

  // Sends the queued frames as they are, in batches of up to kBatch bytes
  // (at least one frame each), each batch one write of its frames.
  void writeLoop() {
    for (;;) {
      std::vector<std::string> out;
      {
        std::unique_lock<std::mutex> l(sendMu);
        sendCv.wait(l, [&] { return !queue.empty() || sendClosed; });
        if (queue.empty()) break;
        size_t n = 0;
        do {
          n += queue.front().size();
          out.push_back(std::move(queue.front()));
          queue.pop_front();
        } while (!queue.empty() && n + queue.front().size() <= kBatch);
        queued -= n;
        roomCv.notify_all();
      }
      if (base::Status st = conn->WriteParts(std::move(out)); !st.ok()) {
        closeWith(ended("write: " + st.error().Message()), std::nullopt);
        break;
      }
    }
    bool closeConn;
    {
      std::lock_guard<std::mutex> l(sendMu);
      closeConn = flushThenClose;
    }
    if (closeConn) conn->Close();
  }

  // ---- the session's end ----

  // Ends the session with err (the first reason stays). With goAway, that
  // frame is sent after what is queued before the connection closes (within
  // connectionWriteTimeout); without, the connection closes at once.
  void closeWith(base::Error why, std::optional<uint32_t> goAway) {
    std::vector<std::shared_ptr<StreamState>> all;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return;
      closed = true;
      err = why;
      for (auto& [id, st] : streams) all.push_back(st);
      streams.clear();
      backlog.clear();
      callbacks = std::move(onClose);
      onClose.clear();
      pingTimer.Stop();
      keepTimer.Stop();
      acceptCv.notify_all();
    }
    for (auto& st : all) {
      std::lock_guard<std::mutex> l(st->mu);
      st->ended = true;
      st->sessionErr = why;
      st->closeTimer.Stop();
      st->readCv.notify_all();
      st->writeCv.notify_all();
    }
    bool closeNow = true;
    {
      std::lock_guard<std::mutex> l(sendMu);
      if (goAway) {
        std::string f = frame(FrameType::kGoAway, 0, 0, *goAway);
        queued += f.size();
        queue.push_back(std::move(f));
        flushThenClose = true;
        closeNow = false;
      } else {
        queue.clear();
        queued = 0;
      }
      sendClosed = true;
      sendCv.notify_all();
      roomCv.notify_all();
    }
    if (closeNow) {
      conn->Close();
    } else {
      // A peer that does not read still loses the connection in time.
      std::weak_ptr<Core> weak = weak_from_this();
      clock.AfterFunc(base::Context::Background(), cfg.connectionWriteTimeout, [weak] {
        if (auto self = weak.lock()) self->conn->Close();
      });
    }
    ctx.Cancel();
    for (auto& fn : callbacks) fn();
  }

  // Waits until the reading thread has ended, unless this is that thread
  // (a function given to OnClose runs there when the connection ends).
  void waitReader() {
    std::unique_lock<std::mutex> l(readerMu);
    if (readerID == std::this_thread::get_id()) return;
    readerCv.wait(l, [&] { return readerDone; });
  }

  void protocolError(std::string what) { closeWith(ended("protocol error: " + std::move(what)), kGoAwayProtocolError); }

  // ---- keep-alive ----

  void scheduleKeepAliveLocked() {
    std::weak_ptr<Core> weak = weak_from_this();
    keepTimer = clock.AfterFunc(ctx, cfg.keepAliveInterval, [weak] {
      if (auto self = weak.lock()) self->keepAlive();
    });
  }

  void keepAlive() {
    uint32_t id;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return;
      id = ++pingID;
      pingWaiting = id;
      std::weak_ptr<Core> weak = weak_from_this();
      pingTimer = clock.AfterFunc(ctx, cfg.connectionWriteTimeout, [weak, id] {
        if (auto self = weak.lock()) self->pingExpired(id);
      });
      scheduleKeepAliveLocked();
    }
    enqueue(frame(FrameType::kPing, kFlagSYN, 0, id));
  }

  void pingExpired(uint32_t id) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (pingWaiting != id) return;
    }
    closeWith(
        base::Error(base::Kind::kTimeout, base::Format("yamux: keep-alive: the peer did not answer a ping within %v",
                                                       cfg.connectionWriteTimeout)),
        std::nullopt);
  }

  // ---- the streams ----

  std::shared_ptr<StreamState> find(uint32_t id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void remove(uint32_t id) {
    std::lock_guard<std::mutex> l(mu);
    streams.erase(id);
  }

  // Takes st out of the map if it is still there; mu held.
  void eraseLocked(const StreamState& st) {
    auto it = streams.find(st.id);
    if (it != streams.end() && it->second.get() == &st) streams.erase(it);
  }

  // Grants the peer more window once half of the largest one was read; st.mu held.
  void grantLocked(StreamState& st) {
    if (st.remoteFin || st.reset || st.ended) return;
    const uint64_t max = cfg.maxStreamWindow;
    const uint64_t delta = max - st.bufLen - st.recvWindow;
    if (delta < max / 2) return;
    st.recvWindow += static_cast<uint32_t>(delta);
    enqueue(frame(FrameType::kWindowUpdate, sendFlagsLocked(st), st.id, static_cast<uint32_t>(delta)));
  }

  // The flags of this side's next frame on st; st.mu held.
  static uint16_t sendFlagsLocked(StreamState& st) {
    if (st.acked) return 0;
    st.acked = true;
    return kFlagACK;
  }

  // The peer's FIN and RST; st.mu held. True when the stream leaves the session.
  static bool flagsLocked(StreamState& st, uint16_t flags) {
    bool leave = false;
    if (flags & kFlagFIN) {
      st.remoteFin = true;
      st.readCv.notify_all();
      if (st.localFin) leave = true;
    }
    if (flags & kFlagRST) {
      st.reset = true;
      st.readCv.notify_all();
      st.writeCv.notify_all();
      leave = true;
    }
    if (leave) st.closeTimer.Stop();
    return leave;
  }

  void closeTimedOut(const std::shared_ptr<StreamState>& st) {
    std::lock_guard<std::mutex> sl(mu);
    std::lock_guard<std::mutex> l(st->mu);
    if (st->remoteFin || st->reset || st->ended) return;
    st->reset = true;
    st->readCv.notify_all();
    st->writeCv.notify_all();
    enqueue(frame(FrameType::kWindowUpdate, kFlagRST, st->id, 0));
    eraseLocked(*st);
  }

  // ---- reading ----

  // Fills n bytes at dst from the connection; false (the session ended) when it fails or ends.
  bool readExact(char* dst, size_t n) {
    while (n > 0) {
      if (inPos == inEnd) {
        if (n >= in.size()) {
          auto r = conn->Read(dst, n);
          if (!readOk(r)) return false;
          dst += *r;
          n -= *r;
          continue;
        }
        auto r = conn->Read(in.data(), in.size());
        if (!readOk(r)) return false;
        inPos = 0;
        inEnd = *r;
      }
      size_t take = std::min(n, inEnd - inPos);
      std::memcpy(dst, in.data() + inPos, take);
      inPos += take;
      dst += take;
      n -= take;
    }
    return true;
  }

  bool readOk(const base::Result<size_t>& r) {
    if (!r.ok()) {
      closeWith(base::Error::Wrap("yamux: read: ", r.error()), std::nullopt);
      return false;
    }
    if (*r == 0) {
      closeWith(ended("the connection ended"), std::nullopt);
      return false;
    }
    return true;
  }

  bool discard(uint32_t n) {
    char sink[4096];
    while (n > 0) {
      uint32_t take = std::min<uint32_t>(n, sizeof sink);
      if (!readExact(sink, take)) return false;
      n -= take;
    }
    return true;
  }

  void readLoop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(sendMu);
        roomCv.wait(l, [&] { return queued <= kReaderRoom || sendClosed; });
        if (sendClosed) return;
      }
      char raw[kHeaderSize];
      if (!readExact(raw, kHeaderSize)) return;
      const Header h = DecodeHeader(raw);
      if (h.version != 0) return protocolError(base::Format("unknown version %d", h.version));
      bool more = true;
      switch (static_cast<FrameType>(h.type)) {
        case FrameType::kData:
        case FrameType::kWindowUpdate:
          more = onStreamFrame(h);
          break;
        case FrameType::kPing:
          onPing(h);
          break;
        case FrameType::kGoAway:
          more = onGoAway(h);
          break;
        default:
          return protocolError(base::Format("unknown frame type %d", h.type));
      }
      if (!more) return;
    }
  }

  void onPing(const Header& h) {
    if (h.flags & kFlagSYN) {
      enqueue(frame(FrameType::kPing, kFlagACK, 0, h.length));
      return;
    }
    if (h.flags & kFlagACK) {
      std::lock_guard<std::mutex> l(mu);
      if (pingWaiting == h.length) {
        pingWaiting.reset();
        pingTimer.Stop();
      }
    }
  }

  bool onGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal: {
        std::lock_guard<std::mutex> l(mu);
        remoteGoAway = true;
        acceptCv.notify_all();
        return true;
      }
      case kGoAwayProtocolError:
        closeWith(ended("the peer reports a protocol error"), std::nullopt);
        return false;
      case kGoAwayInternalError:
        closeWith(ended("the peer reports an internal error"), std::nullopt);
        return false;
      default:
        closeWith(ended(base::Format("the peer went away with the unknown reason %d", h.length)), std::nullopt);
        return false;
    }
  }

  // A new stream of the peer; false when the session ended.
  bool onOpen(const Header& h) {
    const uint32_t id = h.streamID;
    if (id == 0 || id % 2 == 0) {
      protocolError(base::Format("the peer opened stream %d, which only this side may open", id));
      return false;
    }
    bool full = false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return false;
      if (streams.count(id)) {
        // Below, outside the lock.
      } else if (backlog.size() >= cfg.acceptBacklog) {
        full = true;
      } else {
        auto st = std::make_shared<StreamState>(id);
        streams[id] = st;
        backlog.push_back(st);
        acceptCv.notify_one();
        return true;
      }
    }
    if (!full) {
      protocolError(base::Format("the peer opened stream %d, which is open already", id));
      return false;
    }
    // Too many streams wait: refuse this one.
    enqueue(frame(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return true;
  }

  bool onStreamFrame(const Header& h) {
    const bool data = static_cast<FrameType>(h.type) == FrameType::kData;
    if (h.flags & kFlagSYN) {
      if (!onOpen(h)) return false;
    }
    std::shared_ptr<StreamState> st = find(h.streamID);
    if (!st) return data ? discard(h.length) : true;  // a stream that has gone (or was refused)

    // A frame that may end the stream holds the session's lock as well, so
    // that the stream has left the session before its reader sees the end.
    std::unique_lock<std::mutex> sl(mu, std::defer_lock);
    const bool mayLeave = (h.flags & (kFlagFIN | kFlagRST)) != 0;
    if (!data) {
      bool overflow = false;
      {
        if (mayLeave) sl.lock();
        std::lock_guard<std::mutex> l(st->mu);
        st->sendWindow += h.length;
        if (st->sendWindow > std::numeric_limits<uint32_t>::max()) {
          overflow = true;
        } else {
          if (h.length > 0) st->writeCv.notify_all();
          if (flagsLocked(*st, h.flags)) streams.erase(h.streamID);
        }
      }
      if (sl.owns_lock()) sl.unlock();
      if (overflow) {
        protocolError(base::Format("the window of stream %d grew beyond 4 GiB", h.streamID));
        return false;
      }
    } else {
      // The window is taken only once the bytes are buffered: a grant made
      // while they are read from the connection sees them as neither
      // buffered nor granted, and would grant them twice. Only this thread
      // shrinks the window, so the check holds until then.
      uint32_t window;
      {
        std::lock_guard<std::mutex> l(st->mu);
        window = st->recvWindow;
      }
      if (h.length > window) {
        protocolError(base::Format("stream %d got %d bytes, beyond its window of %d", h.streamID, h.length, window));
        return false;
      }
      std::string chunk(h.length, '\0');
      if (h.length > 0 && !readExact(chunk.data(), h.length)) return false;
      if (mayLeave) sl.lock();
      std::lock_guard<std::mutex> l(st->mu);
      st->recvWindow -= h.length;
      if (h.length > 0) {
        if (st->released || st->reset || st->ended) {
          grantLocked(*st);  // dropped: as good as read
        } else {
          st->bufLen += chunk.size();
          st->buf.push_back(std::move(chunk));
          st->readCv.notify_all();
        }
      }
      if (flagsLocked(*st, h.flags)) streams.erase(h.streamID);
    }
    return true;
  }
};

}  // namespace internal

using internal::Core;
using internal::StreamState;

// ---- Stream ----

Stream::Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Stream::~Stream() { Close(); }

uint32_t Stream::ID() const { return st_->id; }

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  StreamState& st = *st_;
  std::unique_lock<std::mutex> l(st.mu);
  st.readCv.wait(l, [&] { return st.bufLen > 0 || st.remoteFin || st.reset || st.ended || st.released; });
  if (st.released) return ended("the stream is closed");
  if (st.reset) return ended("the stream was reset");
  if (st.ended) return *st.sessionErr;
  if (st.bufLen == 0) return size_t{0};  // the peer's end
  size_t got = 0;
  while (got < n && !st.buf.empty()) {
    std::string& front = st.buf.front();
    size_t take = std::min(n - got, front.size() - st.bufOff);
    std::memcpy(buf + got, front.data() + st.bufOff, take);
    got += take;
    st.bufOff += take;
    if (st.bufOff == front.size()) {
      st.buf.pop_front();
      st.bufOff = 0;
    }
  }
  st.bufLen -= got;
  core_->grantLocked(st);
  return got;
}

base::Status Stream::Write(std::string_view data) {
  StreamState& st = *st_;
  while (!data.empty()) {
    std::unique_lock<std::mutex> l(st.mu);
    st.writeCv.wait(l, [&] { return st.sendWindow > 0 || st.reset || st.ended || st.localFin; });
    if (st.reset) return ended("the stream was reset");
    if (st.ended) return *st.sessionErr;
    if (st.localFin) return ended("write on a closed stream");
    const size_t n = std::min<uint64_t>({st.sendWindow, data.size(), kMaxFrame});
    st.sendWindow -= n;
    std::string f = EncodeHeader(
        Header{0, static_cast<uint8_t>(FrameType::kData), Core::sendFlagsLocked(st), st.id, static_cast<uint32_t>(n)});
    f.append(data.data(), n);
    if (!core_->enqueue(std::move(f))) return ended("the session ended");
    data.remove_prefix(n);
  }
  return base::Ok();
}

base::Status Stream::CloseWrite() {
  StreamState& st = *st_;
  bool leave = false;
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.reset) return ended("the stream was reset");
    if (st.ended) return *st.sessionErr;
    if (st.localFin) return base::Ok();
    st.localFin = true;
    st.writeCv.notify_all();
    core_->enqueue(
        frame(FrameType::kWindowUpdate, static_cast<uint16_t>(Core::sendFlagsLocked(st) | kFlagFIN), st.id, 0));
    if (st.remoteFin) {
      leave = true;
    } else {
      std::weak_ptr<Core> weak = core_;
      std::weak_ptr<StreamState> ws = st_;
      st.closeTimer = core_->clock.AfterFunc(core_->ctx, core_->cfg.streamCloseTimeout, [weak, ws] {
        auto self = weak.lock();
        auto s = ws.lock();
        if (self && s) self->closeTimedOut(s);
      });
    }
  }
  if (leave) core_->remove(st.id);
  return base::Ok();
}

void Stream::Close() {
  StreamState& st = *st_;
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.released) return;
    st.released = true;
    st.buf.clear();
    st.bufOff = 0;
    st.bufLen = 0;
    core_->grantLocked(st);  // what was dropped counts as read
    st.readCv.notify_all();
  }
  (void)CloseWrite();  // fails only when the stream or the session has ended already
}

void Stream::Reset() {
  StreamState& st = *st_;
  std::lock_guard<std::mutex> sl(core_->mu);
  std::lock_guard<std::mutex> l(st.mu);
  if (st.reset || st.ended) return;
  st.reset = true;
  st.closeTimer.Stop();
  st.readCv.notify_all();
  st.writeCv.notify_all();
  core_->enqueue(frame(FrameType::kWindowUpdate, kFlagRST, st.id, 0));
  core_->eraseLocked(st);
}

// ---- Session ----

base::Result<std::shared_ptr<Session>> Session::Server(std::unique_ptr<base::Stream> conn, Config cfg) {
  if (cfg.acceptBacklog == 0) return base::Invalid("yamux: the accept backlog must be at least 1");
  if (cfg.maxStreamWindow < kInitialWindow)
    return base::Invalid(base::Format("yamux: the stream window must be at least %d bytes", kInitialWindow));
  if (cfg.keepAlive && cfg.keepAliveInterval.count() <= 0)
    return base::Invalid("yamux: the keep-alive interval must be positive");
  auto core = std::make_shared<Core>(std::move(conn), cfg);
  core->start();
  return std::make_shared<Session>(std::move(core));
}

Session::Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Session::~Session() { Close(); }

base::Result<std::unique_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  Core& c = *core_;
  uint64_t token = ctx.OnCancel([&c] {
    std::lock_guard<std::mutex> l(c.mu);
    c.acceptCv.notify_all();
  });
  std::shared_ptr<StreamState> st;
  std::optional<base::Error> fail;
  {
    std::unique_lock<std::mutex> l(c.mu);
    c.acceptCv.wait(l, [&] { return !c.backlog.empty() || c.closed || c.remoteGoAway || ctx.Done(); });
    if (c.closed) {
      fail = *c.err;
    } else if (!c.backlog.empty()) {
      st = std::move(c.backlog.front());
      c.backlog.pop_front();
    } else if (c.remoteGoAway) {
      fail = ended("the peer went away");
    } else {
      fail = ctx.Err().error();
    }
  }
  ctx.RemoveOnCancel(token);
  if (fail) return *fail;
  {
    // Answer the opening, granting the peer what its window lacks.
    std::lock_guard<std::mutex> l(st->mu);
    if (!st->reset && !st->ended && !st->acked) {
      st->acked = true;
      const uint32_t delta = c.cfg.maxStreamWindow - static_cast<uint32_t>(st->bufLen) - st->recvWindow;
      st->recvWindow += delta;
      c.enqueue(frame(FrameType::kWindowUpdate, kFlagACK, st->id, delta));
    }
  }
  return std::make_unique<Stream>(core_, std::move(st));
}

void Session::Close() {
  core_->closeWith(ended("the session was closed"), std::nullopt);
  core_->waitReader();
}

bool Session::IsClosed() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->closed;
}

std::optional<base::Error> Session::Err() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->err;
}

void Session::OnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (!core_->closed) {
      core_->onClose.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

size_t Session::NumStreams() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->streams.size();
}

}  // namespace pelmar::yamux
