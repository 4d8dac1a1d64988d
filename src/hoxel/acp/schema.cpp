/*
 * Reads and writes the protocol records that need more than a member table: content blocks checked
 * by type, MCP servers whose written members depend on the transport, and session updates kept as
 * raw objects. Reading tests the JSON shape first, then binds or copies, and reports a wrong shape
 * as an error, which InvalidParamsError can turn into a JSON-RPC one. The session update accessors
 * look into the one stored object at each call and treat a missing member and one of the wrong
 * type alike.
 */
#include "hoxel/acp/schema.h"

#include "base/format.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::acp {

// The pointer leads into extra, so it lasts only as long as the record and its `_meta` entry stay
// unchanged.
const bj::object* Ext::Meta() const {
  const bj::value* m = extra.if_contains("_meta");
  return m ? m->if_object() : nullptr;
}

// Leaves an object behind even if the caller writes nothing: a missing `_meta` is created, and one
// that is not an object, such as 5, is replaced by {}.
bj::object& Ext::MutableMeta() {
  bj::value& m = extra["_meta"];
  if (!m.is_object()) m = bj::object();
  return m.get_object();
}

const bj::object* Ext::MetaObject(std::string_view key) const {
  const bj::object* meta = Meta();
  const bj::value* v = meta ? meta->if_contains(key) : nullptr;
  return v ? v->if_object() : nullptr;
}

namespace {

base::Error notAnObject(std::string_view type, const bj::value& v) {
  const char* got = v.is_string() ? "string" : v.is_array() ? "array" : v.is_bool() ? "bool" : "number";
  return base::Invalid(base::Format("json: cannot unmarshal %s into type %s", got, type));
}

// McpServer's members for reading; it is written in its transport's member set.
struct McpServerFields : Ext {
  std::string type, name, command, url;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::vector<HttpHeader> headers;
};
// Lists both transports' members, so one pass reads either form and a known key never lands in
// extra, even on the wrong transport.
constexpr auto JSONMembers(const McpServerFields*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &McpServerFields::type), Member("name", &McpServerFields::name),
                 Member("command", &McpServerFields::command), Member("args", &McpServerFields::args),
                 Member("env", &McpServerFields::env), Member("url", &McpServerFields::url),
                 Member("headers", &McpServerFields::headers), Member("", &McpServerFields::extra, kRest));
}

}  // namespace

base::Error InvalidParamsError(const base::Error& decodeErr) {
  return jsonrpc::InvalidParams(bj::value(decodeErr.Message()));
}

ContentBlock ContentBlock::Text(std::string s) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(s);
  return b;
}

ContentBlock ContentBlock::Image(std::string base64, std::string mimeType) {
  ContentBlock b;
  b.type = "image";
  b.data = std::move(base64);
  b.mimeType = std::move(mimeType);
  return b;
}

base::Result<ContentBlock> DecodeContentBlock(const bj::value& v) {
  if (!v.is_object()) return notAnObject("ContentBlock", v);
  ContentBlock b;
  PELMAR_TRY(base::json::Bind(v, b));
  // Stays false until the branch for the type finds its members. Presence counts, not length:
  // {"type":"text"} is refused as incomplete, while a text that is present but empty passes.
  bool complete = false;
  if (b.type == "text")
    complete = b.text.has_value();
  else if (b.type == "image")
    complete = b.data.has_value() || b.uri.has_value();
  else if (b.type == "audio")
    complete = b.data.has_value();
  else if (b.type == "resource_link")
    complete = b.uri.has_value() && b.name.has_value();
  else if (b.type == "resource")
    complete = b.resource && (b.resource->text || b.resource->blob);
  else
    return base::Invalid(base::Format("unknown content block type %q", b.type));
  if (!complete) return base::Invalid(base::Format("incomplete %s content block", b.type));
  return b;
}

base::Status FromJSON(const bj::value& v, McpServer& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return notAnObject("McpServer", v);
  // Binding goes into a local, so a failure halfway leaves out as it was. A null value also leaves
  // it untouched, but counts as success.
  McpServerFields f;
  PELMAR_TRY(base::json::Bind(v, f));
  out.type = std::move(f.type);
  out.name = std::move(f.name);
  out.command = std::move(f.command);
  out.args = std::move(f.args);
  out.env = std::move(f.env);
  out.url = std::move(f.url);
  out.headers = std::move(f.headers);
  out.extra = std::move(f.extra);
  return {};
}

bj::value ToJSON(const McpServer& in) {
  bj::object o;
  // Only type decides the form: with type "http", a command that is set is not written.
  if (in.type.empty()) {
    o["name"] = in.name;
    o["command"] = in.command;
    o["args"] = base::json::ToValue(in.args);
    o["env"] = base::json::ToValue(in.env);
  } else {
    o["type"] = in.type;
    o["name"] = in.name;
    o["url"] = in.url;
    o["headers"] = base::json::ToValue(in.headers);
  }
  // Extra keys come last and yield to those already written, so a "name" in extra cannot replace
  // in.name.
  for (const auto& kv : in.extra)
    if (!o.contains(kv.key())) o[kv.key()] = kv.value();
  return o;
}

std::string_view SessionUpdate::Str(std::string_view key) const {
  const bj::value* v = raw_.if_contains(key);
  if (!v || !v->is_string()) return {};
  return v->get_string();
}

// Binds without the completeness check of DecodeContentBlock, so a text block without its text can
// still come back.
std::optional<ContentBlock> SessionUpdate::Content() const {
  const bj::value* v = raw_.if_contains("content");
  if (!v || !v->is_object()) return std::nullopt;
  ContentBlock b;
  if (!base::json::Bind(*v, b).ok()) return std::nullopt;
  return b;
}

std::string_view SessionUpdate::ContentText() const {
  const bj::value* v = raw_.if_contains("content");
  const bj::object* o = v ? v->if_object() : nullptr;
  if (!o) return {};
  const bj::value* type = o->if_contains("type");
  const bj::value* text = o->if_contains("text");
  // The type must match too: an image block that carries a text member gives an empty view.
  if (!type || !text || *type != "text" || !text->is_string()) return {};
  return text->get_string();
}

const bj::object* SessionUpdate::Meta() const {
  const bj::value* m = raw_.if_contains("_meta");
  return m ? m->if_object() : nullptr;
}

const bj::object* SessionUpdate::HoxelMeta() const {
  const bj::object* meta = Meta();
  const bj::value* h = meta ? meta->if_contains("hoxel") : nullptr;
  return h ? h->if_object() : nullptr;
}

SessionUpdate SessionUpdate::Chunk(std::string_view kind, const ContentBlock& content, std::string_view messageId) {
  bj::object o;
  o["sessionUpdate"] = kind;
  o["content"] = Encode(content);
  if (!messageId.empty()) o["messageId"] = messageId;
  return SessionUpdate(std::move(o));
}

SessionUpdate SessionUpdate::Info(std::string_view title, const bj::value& hoxel) {
  bj::object o;
  o["sessionUpdate"] = "session_info_update";
  if (!title.empty()) o["title"] = title;
  if (!hoxel.is_null()) o["_meta"] = bj::object{{"hoxel", hoxel}};
  return SessionUpdate(std::move(o));
}

base::Status FromJSON(const bj::value& v, SessionUpdate& out) {
  if (!v.is_object()) return notAnObject("SessionUpdate", v);
  const bj::value* kind = v.get_object().if_contains("sessionUpdate");
  if (!kind || !kind->is_string()) return base::Invalid("json: session update without a sessionUpdate text");
  // Copies the whole object, so members without an accessor survive to ToJSON. After a failed
  // check out is unchanged.
  out = SessionUpdate(v.get_object());
  return {};
}

bj::value ToJSON(const SessionUpdate& in) { return in.Raw(); }

RequestPermissionResponse RequestPermissionResponse::Selected(std::string optionId) {
  RequestPermissionResponse r;
  r.outcome.outcome = "selected";
  r.outcome.optionId = std::move(optionId);
  return r;
}

RequestPermissionResponse RequestPermissionResponse::Cancelled() {
  RequestPermissionResponse r;
  r.outcome.outcome = "cancelled";
  return r;
}

}  // namespace hoxel::acp
