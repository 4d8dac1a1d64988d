// Reading the first part of an answer: the shell reads its peers' answers
// (the update feed, the service's answer to a main-view report) whatever their
// status and only up to a limit, so that a long answer costs no more than
// that.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpc/client.h"

namespace pelmar::desktop {

// A sink that keeps the first limit bytes of the body in into and then ends
// the transfer with a kTooLarge error; a caller that finds into full takes
// that error as the end of what it wanted.
inline httpc::BodySink CappedBody(std::string& into, size_t limit) {
  httpc::BodySink sink;
  sink.onHead = [](const httpc::Response&) { return base::Ok(); };
  sink.onData = [&into, limit](std::string_view piece) -> base::Status {
    into.append(piece.substr(0, limit - into.size()));
    if (into.size() >= limit) return base::Error(base::Kind::kTooLarge, "enough");
    return base::Ok();
  };
  return sink;
}

}  // namespace pelmar::desktop
