// fake-llm: a model-provider server for tests, on loopback only.
//
// It answers the three provider dialects' streaming routes
//   POST /v1/messages                          (Anthropic Messages)
//   POST /chat/completions, /v1/chat/completions  (Chat Completions)
//   POST /responses, /v1/responses             (Responses)
// from scenes: dialect-neutral scripts (text, thought and tool-call pieces,
// usage, stop marker) with HTTP-level options (status, headers, error body,
// delays, byte splits, an early close, a stall), rendered per dialect into the
// exact event sequence of that API. A request takes the next queued scene,
// else the scene named by a "[[scene:NAME]]" marker in its last user text
// (from the scenes folder), else a built-in one: a tool call when the text
// holds "[[tool:NAME ARGS]]", otherwise an echo of the text.
//
// A request whose target is a whole address (as sent to a proxy) is answered
// by its path, so the server also serves as a local fake proxy.
//
// Control routes: GET /_fake/requests (every request recorded: method, path,
// headers, raw body, parsed body, connection number), POST /_fake/queue (a
// scene or a list of scenes, appended), POST /_fake/release (lets one gate of
// a scene pass: the first answer waiting at one, else the next to reach one),
// POST /_fake/reset (queue, record and releases cleared).
//
// The scene format is described in scene.cpp. One Server serves many
// connections at once, each on a thread of its own; every method is safe to
// call from any thread. Beast stays inside the .cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hoxel::fakellm {

namespace base = pelmar::base;

// One request as received.
struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // as on the request line (a whole address when sent to a proxy)
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // raw bytes
  int conn = 0;                                              // the number of the TCP connection it came on, from 1
  std::string scene;                                         // the scene that answered it
  // The value of a header (first match without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
};

class Server {
 public:
  Server();
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a loopback address "127.0.0.1:PORT" or "[::1]:PORT" (port 0
  // picks a free one) and starts serving. Other addresses are refused.
  base::Status Start(const std::string& listen = "127.0.0.1:0");
  // Stops accepting, ends every connection (stalled and delayed answers
  // included) and waits for their threads.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:PORT".
  std::string URL() const;

  // Scenes are looked up by name in this folder as NAME.json.
  void SetScenesDir(std::string dir);
  // Appends one scene (a JSON object) or several (a JSON array) to the queue.
  base::Status Queue(const std::string& sceneJSON);
  // Clears the queue, the record of requests and the releases not yet used.
  void Reset();
  // Lets one gate pass, as POST /_fake/release.
  void Release();

  std::vector<Recorded> Requests() const;
  // The record as GET /_fake/requests gives it.
  std::string RequestsJSON() const;
  // TCP connections accepted so far.
  int Connections() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace hoxel::fakellm
