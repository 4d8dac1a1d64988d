// New, TextPart and the JSON forms of the records.
#include <boost/json/parse.hpp>

#include "base/json.h"
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

Part TextPart(std::string text) { return Part{"text", std::move(text), "", ""}; }

std::shared_ptr<BodyMemo> NewBodyMemo() { return std::make_shared<BodyMemo>(); }

// The key is a chain over the fields in a fixed order. Equal messages give equal keys within one
// run of the program, but std::hash need not give the same value in another run, so a key must not
// be stored. A field added to Message has to be added here too, or a change in it leaves the key
// as it was.
uint64_t MessageKey(const Message& m) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](std::string_view s) {
    // The product between two steps makes the order count; with xor alone, two swapped texts would
    // give the same value.
    h = (h ^ std::hash<std::string_view>{}(s)) * 0x100000001b3ull;
    h = (h ^ s.size()) * 0x9e3779b97f4a7c15ull;
  };
  add(m.Role);
  for (const Part& p : m.Content) {
    add(p.Type);
    add(p.Text);
    add(p.MIME);
    add(p.Data);
  }
  add(m.Text);
  for (const Thought& t : m.Reasoning) {
    add(t.Text);
    add(t.ID);
    add(t.Encrypted);
  }
  for (const ToolCall& c : m.ToolCalls) {
    add(c.ID);
    add(c.Name);
    add(c.Args);
  }
  add(m.CallID);
  add(m.IsError ? "1" : "0");
  add(m.API);
  add(m.Blocks);
  // The lists' lengths, so that items moved from one list to another count.
  add(std::to_string(m.Content.size()) + "/" + std::to_string(m.Reasoning.size()) + "/" +
      std::to_string(m.ToolCalls.size()));
  return h;
}

// A name other than the two tested here, the empty one included, gets the chat dialect rather than
// an error.
std::unique_ptr<Client> New(std::string_view api, Endpoint endpoint) {
  if (api == "anthropic") return newAnthropic(std::move(endpoint));
  if (api == "responses")
    return newBearerClient(BearerDialect{responsesBody, newResponsesDecoder, "/responses"}, std::move(endpoint));
  return newBearerClient(BearerDialect{chatBody, newChatDecoder, "/chat/completions"}, std::move(endpoint));
}

namespace {

// Leaving out an empty text loses nothing for FromJSON, since readText takes a missing member as
// the empty text of a fresh Message.
void putText(bj::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

template <typename T>
void putList(bj::object& o, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  bj::array a;
  for (const T& x : v) a.push_back(ToJSON(x));
  o[key] = std::move(a);
}

base::Status typeError(std::string_view key, std::string_view want) {
  return base::Invalid("message member \"" + std::string(key) + "\": want " + std::string(want));
}

// A missing member and a null both leave out as it was and count as success; a value of another
// type is an error.
base::Status readText(const bj::value& v, std::string_view key, std::string& out) {
  const bj::value* m = member(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return typeError(key, "string");
  out = m->get_string();
  return {};
}

}  // namespace

bj::value ToJSON(const Part& p) {
  bj::object o{{"type", p.Type}};
  putText(o, "text", p.Text);
  putText(o, "mime", p.MIME);
  putText(o, "data", p.Data);
  return o;
}

bj::value ToJSON(const Thought& t) {
  bj::object o;
  putText(o, "text", t.Text);
  putText(o, "id", t.ID);
  putText(o, "encrypted", t.Encrypted);
  return o;
}

// The three members are written even when empty. Args goes out as a string and not as nested JSON,
// because it may hold input that was cut off, such as {"a":, which does not parse.
bj::value ToJSON(const ToolCall& c) { return bj::object{{"id", c.ID}, {"name", c.Name}, {"args", c.Args}}; }

bj::value ToJSON(const Tool& t) {
  return bj::object{{"name", t.Name}, {"description", t.Description}, {"parameters", parseOrEmptyObject(t.Parameters)}};
}

// The last three counts are left out when zero, so a reader cannot tell zero from not reported.
// Raw is not written.
bj::value ToJSON(const Usage& u) {
  bj::object o{{"input", u.Input}, {"output", u.Output}};
  if (u.CacheRead) o["cacheRead"] = u.CacheRead;
  if (u.CacheWrite) o["cacheWrite"] = u.CacheWrite;
  if (u.Reasoning) o["reasoning"] = u.Reasoning;
  return o;
}

bj::value ToJSON(const Message& m) {
  bj::object o{{"role", m.Role}};
  putList(o, "content", m.Content);
  putText(o, "text", m.Text);
  putList(o, "reasoning", m.Reasoning);
  putList(o, "toolCalls", m.ToolCalls);
  putText(o, "callId", m.CallID);
  if (m.IsError) o["isError"] = true;
  putText(o, "api", m.API);
  if (!m.Blocks.empty()) {
    // With an error code the parser reports bad text instead of throwing, and the message is then
    // written without its blocks.
    boost::system::error_code ec;
    bj::value b = bj::parse(m.Blocks, ec);
    if (!ec) o["blocks"] = std::move(b);
  }
  return o;
}

// m is cleared once v is known to be an object, so a wrong top-level value leaves it untouched,
// while a wrong member further in leaves it partly filled. Members not named here are ignored.
base::Status FromJSON(const bj::value& v, Message& m) {
  if (!v.is_object()) return base::Invalid("message: want an object");
  m = Message{};
  PELMAR_TRY(readText(v, "role", m.Role));
  PELMAR_TRY(readText(v, "text", m.Text));
  PELMAR_TRY(readText(v, "callId", m.CallID));
  PELMAR_TRY(readText(v, "api", m.API));
  if (const bj::value* e = member(v, "isError"); e && !e->is_null()) {
    if (!e->is_bool()) return typeError("isError", "bool");
    m.IsError = e->get_bool();
  }
  if (const bj::value* c = member(v, "content"); c && !c->is_null()) {
    if (!c->is_array()) return typeError("content", "array");
    for (const bj::value& x : c->get_array()) {
      Part p;
      PELMAR_TRY(readText(x, "type", p.Type));
      PELMAR_TRY(readText(x, "text", p.Text));
      PELMAR_TRY(readText(x, "mime", p.MIME));
      PELMAR_TRY(readText(x, "data", p.Data));
      m.Content.push_back(std::move(p));
    }
  }
  if (const bj::value* r = member(v, "reasoning"); r && !r->is_null()) {
    if (!r->is_array()) return typeError("reasoning", "array");
    for (const bj::value& x : r->get_array()) {
      Thought t;
      PELMAR_TRY(readText(x, "text", t.Text));
      PELMAR_TRY(readText(x, "id", t.ID));
      PELMAR_TRY(readText(x, "encrypted", t.Encrypted));
      m.Reasoning.push_back(std::move(t));
    }
  }
  if (const bj::value* r = member(v, "toolCalls"); r && !r->is_null()) {
    if (!r->is_array()) return typeError("toolCalls", "array");
    for (const bj::value& x : r->get_array()) {
      ToolCall c;
      PELMAR_TRY(readText(x, "id", c.ID));
      PELMAR_TRY(readText(x, "name", c.Name));
      PELMAR_TRY(readText(x, "args", c.Args));
      m.ToolCalls.push_back(std::move(c));
    }
  }
  // Message holds the blocks as JSON text, so the value is written back to text. It may be of any
  // JSON type, unlike the lists above.
  if (const bj::value* b = member(v, "blocks"); b && !b->is_null())
    m.Blocks = pelmar::base::json::Write(*b, {.escape_html = false});
  return {};
}

}  // namespace hoxel::llm
