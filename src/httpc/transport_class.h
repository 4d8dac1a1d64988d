// The class of a transport failure of httpc::Client (a request that got no
// answer), for callers that treat them differently: kept as a detail of the
// error, read with base::DetailOf<httpc::TransportClass>(err). Time-outs and
// cancellations are told by the error's kind (kTimeout, kCanceled) instead.
//
// libcurl does not say whether a failed name lookup is temporary, so kDNS
// covers both.
#pragma once

namespace pelmar::httpc {

enum class TransportClass {
  kOther,        // any other failure to connect or exchange
  kDNS,          // the name did not resolve
  kTLS,          // the peer's certificate or name did not verify
  kReset,        // the connection was reset, aborted, or the pipe broke
  kInterrupted,  // the stream ended before a whole answer (nothing, or part of one)
};

}  // namespace pelmar::httpc
