#include "relay/ws/wire.h"

#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/json.h"
#include "ws/ws.h"

namespace pelmar::relay::wire {

namespace bj = boost::json;

namespace {

struct keyName {
  Key key;
  std::string_view name;
};
constexpr keyName kNames[] = {
    {kType, "type"},
    {kID, "id"},
    {kCap, "cap"},
    {kOp, "op"},
    {kCall, "call"},
    {kMessage, "message"},
    {kValue, "value"},
    {kArgs, "args"},
    {kData, "data"},
    {kTimeout, "timeout_ms"},
    {kMachineID, "machine_id"},
    {kMachineName, "machine_name"},
    {kCapabilities, "capabilities"},
};

// A string key: null leaves it empty.
bool readString(const bj::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool readInt(const bj::value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

bool readStrings(const bj::value& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const bj::value& x : v.get_array()) {
    if (!x.is_string()) return false;
    items.emplace_back(x.get_string().data(), x.get_string().size());
  }
  out = std::move(items);
  return true;
}

bool readOne(Key k, bj::value& v, Message& m) {
  switch (k) {
    case kType:
      return readString(v, m.type);
    case kID:
      return readString(v, m.id);
    case kCap:
      return readString(v, m.cap);
    case kOp:
      return readString(v, m.op);
    case kCall:
      return readString(v, m.call);
    case kMessage:
      return readString(v, m.message);
    case kMachineID:
      return readString(v, m.machineID);
    case kMachineName:
      return readString(v, m.machineName);
    case kValue:
      m.value = std::move(v);
      return true;
    case kArgs:
      m.args = std::move(v);
      return true;
    case kData:
      m.data = std::move(v);
      return true;
    case kTimeout:
      return readInt(v, m.timeoutMs);
    case kCapabilities:
      return readStrings(v, m.capabilities);
  }
  return true;
}

}  // namespace

bool Parse(std::string_view text, bj::value& out) {
  auto v = base::json::Parse(text);
  if (!v.ok() || !v->is_object()) return false;
  out = std::move(*v);
  return true;
}

bool Read(bj::value& v, unsigned keys, Message& out) {
  if (!v.is_object()) return false;
  for (auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    for (const keyName& n : kNames) {
      if (!(keys & n.key) || !base::EqualFold(key, n.name)) continue;
      if (!readOne(n.key, kv.value(), out)) return false;
      break;
    }
  }
  return true;
}

std::string Text(const bj::object& msg) { return base::json::Write(msg); }

void Writer::Set(ws::Socket* sock) {
  std::lock_guard<std::mutex> l(mu_);
  sock_ = sock;
}

base::Status Writer::Send(const bj::object& msg) {
  std::string text = Text(msg);
  std::lock_guard<std::mutex> l(mu_);
  if (!sock_) return base::Error(base::Kind::kNotConnected, "没有连接");
  return sock_->Send(std::move(text));
}

void Writer::Close(int code, const std::string& reason) {
  std::lock_guard<std::mutex> l(mu_);
  if (sock_) sock_->Close(code, reason);
}

void ReplySlot::Finish(std::optional<Message> m) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  message_ = std::move(m);
  closed_ = true;
  cv_.notify_all();
}

ReplySlot::Outcome ReplySlot::Wait(const base::Context& ctx) {
  const uint64_t token = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  Outcome out;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || ctx.Done(); });
    out.closed = closed_;
    out.message = std::move(message_);
  }
  ctx.RemoveOnCancel(token);
  return out;
}

}  // namespace pelmar::relay::wire
