// A reader of server-sent event streams (the providers' streamed answers, and
// any other "text/event-stream" body): the body goes in as it arrives, each
// event's data comes out. One reader per stream, used from one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hoxel::llm {

// A push reader: Feed takes the body in pieces of any size, End closes it.
// Each "data:" line is a payload of its own (one space after the colon and
// the white space around the payload removed); "[DONE]" ends the stream
// (Done() turns true and later bytes are ignored). A line over kMaxLine, or
// an error of the handler, fails Feed or End.
class SSEReader {
 public:
  static constexpr size_t kMaxLine = 32u << 20;
  using Handler = std::function<pelmar::base::Status(std::string_view payload)>;
  explicit SSEReader(Handler h) : handler_(std::move(h)) {}

  pelmar::base::Status Feed(std::string_view bytes);
  pelmar::base::Status End();
  bool Done() const { return done_; }

 private:
  pelmar::base::Status line(std::string_view l);
  pelmar::base::Status line(std::string&& l);
  pelmar::base::Status line(std::string_view l, std::string* owned);
  pelmar::base::Status dispatch();

  Handler handler_;
  std::string buf_;      // the unfinished line
  std::string pending_;  // data waiting for dispatch
  bool hasPending_ = false;
  bool done_ = false;
};

}  // namespace hoxel::llm
