/*
 * Sends a stream of bytes to a server in numbered pieces and turns each HTTP answer into a value
 * or an error. Upload announces the size, then reads one piece at a time into a buffer and repeats
 * its PUT from there until it is stored, refused or out of attempts. Each request goes through Do,
 * which packs a status other than 200 into an error that AsStatusError can unpack again. The retry
 * decision rests on that unpacked status.
 */
#include "chunkup/chunkup.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "http/http.h"

namespace pelmar::chunkup {

namespace {

// The identity of the status part of a StatusError (its text is the code).
const base::SentinelTag kStatusTag{"chunkup status"};
// Ends a streamed answer once enough of it is kept.
const base::SentinelTag kEnoughTag{"chunkup enough"};
const base::Error& errEnough() {
  static const base::Error e = base::Error::Sentinel(&kEnoughTag, base::Kind::kOther, base::Text::Plain("enough"));
  return e;
}

constexpr size_t kMaxAnswer = 1048576;

// A reader over a caller's buffer; the bytes are not copied.
class bufferReader : public Reader {
 public:
  // The caller keeps the bytes alive while the request reads them. Reading uses the reader up, so
  // each attempt needs a new one.
  bufferReader(const char* data, size_t n) : data_(data), left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left_);
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    return k;
  }

 private:
  const char* data_;
  size_t left_;
};

// Reads exactly n bytes; an early end or a failure is "read: <error>".
base::Status readFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k.ok()) return base::Error::Wrap("read: ", k.error());
    // Fewer bytes than asked for is normal and the loop goes on; only zero means the source has
    // ended.
    if (*k == 0) return base::IOError("read: unexpected EOF");
    got += *k;
  }
  return base::Ok();
}

const httpc::Client& defaultClient() {
  // Made once at first use, even when several uploads start together, and shared by them.
  static const httpc::Client c = httpc::NewClient(std::chrono::milliseconds(0));
  return c;
}

// Anything but a number gives 0, which Upload takes as nothing held and so sends the piece again.
int64_t intMember(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  const boost::json::value* m = base::json::FindFold(v.get_object(), key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->get_double());
  return 0;
}

}  // namespace

bool ValidID(std::string_view id) {
  // The length is tested first, so an empty id never reaches id[0].
  if (id.size() != 25 || id[0] != 'c') return false;
  for (char c : id.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 12 bytes make 24 digits, 25 characters with the "c".
std::string NewID() { return "c" + base::RandomHex(12); }

base::Error StatusError::Err() const {
  // The code travels as the text of a tagged cause beneath the message, so it can be found again
  // without showing in the message.
  base::Error code = base::Error::Sentinel(&kStatusTag, base::Kind::kOther, base::Text::Plain(std::to_string(Code)));
  return base::Error(base::Kind::kOther, base::Text::Plain(Msg), code);
}

std::optional<StatusError> AsStatusError(const base::Error& err) {
  // The error directly above the tagged one holds Msg. For "upload: " wrapped around a 409 "Offset
  // mismatch", the walk ends at "409" with above at "Offset mismatch", so the prefix is left out.
  const base::Error* above = nullptr;
  for (const base::Error* e = &err; e; above = e, e = e->cause()) {
    if (e->sentinel() != &kStatusTag) continue;
    StatusError out;
    out.Code = std::atoi(e->Message().c_str());
    if (above) out.Msg = above->Message();
    return out;
  }
  return std::nullopt;
}

bool retryable(const base::Error& err) {
  auto se = AsStatusError(err);
  if (!se) return true;
  return se->Code >= 500 || se->Code == 408 || se->Code == 429;
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::shared_ptr<Reader>& body, int64_t length, boost::json::value* out) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = Base + std::string(path);
  req.header.Set("X-Pelmar", "1");
  if (body) {
    req.bodyReader = body;
    req.bodySize = length < 0 ? -1 : length;
  }
  // Runs last, so it sees the finished address and headers and may change them.
  if (Decorate) Decorate(req);

  httpc::Response head;
  std::string answer;
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& r) {
    head = r;
    return base::Ok();
  };
  sink.onData = [&](std::string_view data) -> base::Status {
    // At most room bytes are added, so the kept size never passes kMaxAnswer and the subtraction
    // cannot wrap. With 1048570 bytes kept and 100 arriving, 6 are added and the stream is
    // stopped.
    size_t room = kMaxAnswer - answer.size();
    answer.append(data.substr(0, room));
    if (answer.size() >= kMaxAnswer) return errEnough();
    return base::Ok();
  };
  auto sent = defaultClient().Stream(ctx, req, sink);
  // Our own stop is no failure once a head has arrived; the status then decides.
  if (!sent.ok() && !(base::Is(sent.error(), errEnough()) && head.status != 0)) return sent.error();

  if (head.status == 200) {
    if (!out) return base::Ok();
    PELMAR_ASSIGN(*out, base::json::Parse(answer));
    return base::Ok();
  }
  std::string msg;
  if (auto v = base::json::Parse(answer); v.ok() && v->is_object()) {
    if (const auto* e = base::json::FindFold(v->get_object(), "error"); e && e->is_string())
      msg = std::string(e->get_string());
  }
  // Without a usable "error" text the status line stands in, such as "500 Internal Server Error".
  if (msg.empty()) msg = std::to_string(head.status) + " " + http::StatusText(head.status);
  return StatusError{head.status, msg}.Err();
}

base::Result<std::string> Client::Upload(const base::Context& ctx, Reader& r, int64_t size,
                                         const std::function<void(int64_t)>& progress) const {
  // Start the upload; this is not retried.
  boost::json::object start;
  start["size"] = size;
  auto startBody = std::make_shared<std::string>(base::json::Write(start));
  auto startReader = std::make_shared<bufferReader>(startBody->data(), startBody->size());
  boost::json::value started;
  PELMAR_TRY(Do(ctx, "POST", "chunks", startReader, -1, &started));
  std::string id;
  if (started.is_object())
    if (const auto* v = base::json::FindFold(started.get_object(), "id"); v && v->is_string())
      id = std::string(v->get_string());

  std::function<bool(const base::Context&, std::chrono::seconds)> wait = Wait;
  // An ended context must give false here, as Upload then returns the context's error.
  if (!wait) wait = [](const base::Context& c, std::chrono::seconds d) { return c.Wait(d); };

  // One buffer for the whole upload.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kChunkSize, std::max<int64_t>(size, 0))));
  int64_t done = 0;
  while (done < size) {
    // For 16777221 bytes the pieces are 8388608, 8388608 and 5.
    size_t n = static_cast<size_t>(std::min<int64_t>(kChunkSize, size - done));
    // Read once, outside the attempts: a Reader cannot go back, so repeats are sent from buf.
    PELMAR_TRY(readFull(r, buf.data(), n));
    const int64_t end = done + static_cast<int64_t>(n);

    base::Status last;
    for (int attempt = 0; attempt < 6; attempt++) {
      if (attempt > 0) {
        // The waits are 1, 4, 9, 16 and 25 seconds, 55 in all before the sixth and last attempt.
        if (!wait(ctx, std::chrono::seconds(attempt * attempt))) return ctx.Err().error();
        // The piece may have arrived with its answer lost.
        boost::json::value held;
        // Only a server holding the whole piece ends the attempts; if the question fails or shows
        // less, the piece goes again from done.
        if (Do(ctx, "GET", "chunks/" + id, nullptr, 0, &held).ok() && intMember(held, "size") >= end) {
          last = base::Ok();
          break;
        }
      }
      last = Do(ctx, "PUT", "chunks/" + id + "?offset=" + std::to_string(done),
                std::make_shared<bufferReader>(buf.data(), n), static_cast<int64_t>(n), nullptr);
      if (last.ok() || !retryable(last.error()) || ctx.Done()) break;
    }
    // An ended context is reported even when the last piece got through.
    if (ctx.Done()) return ctx.Err().error();
    if (!last.ok()) return last.error();
    if (progress) progress(end);
    done = end;
  }
  return id;
}

}  // namespace pelmar::chunkup
