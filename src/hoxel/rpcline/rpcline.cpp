/*
 * Carries JSON-RPC calls and notifications over one jsonrpc::Peer, which does the work.
 * DialectOptions fixes the dialect, the constructor builds the peer with it and starts it, and the
 * other methods pass straight through.
 */
#include "hoxel/rpcline/rpcline.h"

#include <boost/json.hpp>

namespace hoxel::rpcline {

jsonrpc::Options DialectOptions() {
  jsonrpc::Options o;
  o.name = "rpcline";
  o.versionMember = false;
  o.maxLine = kMaxLine;
  o.firstBuffer = kFirstBuffer;
  o.queue = kQueue;
  o.orderResponses = false;
  o.cancelRequests = false;
  o.cancelOnClose = false;
  // A wrapped RpcError is found too and sent without the wrapping text; for a plain failure "no
  // such thing", the peer gets -32603 with that message.
  o.errorReply = [](const base::Error& err, bool) {
    if (const Error* e = AsRpcError(err)) return *e;
    return Error{jsonrpc::kInternalError, err.Message(), nullptr};
  };
  return o;
}

Conn::Conn(jsonrpc::Stream stream, Handler* handler)
    : peer_(std::make_unique<jsonrpc::Peer>(std::move(stream), handler, DialectOptions())) {
  peer_->Start();
}

Conn::~Conn() = default;

base::Result<bj::value> Conn::Call(const base::Context& ctx, std::string_view method, const bj::value& params) {
  return peer_->Call(ctx, method, params);
}

base::Status Conn::Notify(std::string_view method, const bj::value* params) { return peer_->Notify(method, params); }

bool Conn::Closed() const { return peer_->Closed(); }
base::Status Conn::Err() const { return peer_->Err(); }
bool Conn::WaitClosed(const base::Context& ctx) const { return peer_->WaitClosed(ctx); }

}  // namespace hoxel::rpcline
