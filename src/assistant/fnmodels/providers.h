// Model access for a project's functions: the list of providers and their
// models (ctx.llm.providers() and GET local/llm/providers), and requests sent
// to a provider's own API with its key added here, so that a function never
// sees a key (ctx.llm.fetch).
//
// Both work on the model registry of the run's assistant and take no lock of
// their own (the registry reads one settings snapshot); they may run from any
// thread, any number at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "assistant/models/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "localfn/localfn.h"

namespace pelmar::assistant::fnmodels {

// The provider list: the platform first (always), then each configured
// provider in the settings' order, then "claude-code" and "codex" when the
// settings offer at least one of their models. Never fails: every problem is
// the `error` of its entry. Refreshes the platform list when it is stale.
std::vector<boost::json::object> llmProviders(const base::Context& ctx, Registry& reg);

// Sends one request to a provider's API: the full address for the URL and
// the request as it is to go out (headers complete). Its answer or error is
// the fetch's, unchanged.
using Sender = std::function<base::Result<localfn::FetchResponse>(const base::Context&, const localfn::FetchRequest&)>;

// The sender of the service for provider requests: only http and https, the
// outbound-address policy (private addresses only when allowPrivate), the
// user agent "Velmont-local-function" unless given; without Stream 90 s in
// all and at most 10 MiB of the answer kept; with Stream 120 s for the
// answer's head and the body handed back open.
Sender FetchSender(bool allowPrivate);

// The provider fetch: the request's URL is a path below the provider's
// address; the caller's Authorization and x-api-key headers are dropped and
// the provider's key set. Refuses a command-line agent, a path that does not
// begin with "/" or holds "://", ".." or "\" (also percent-encoded), and a
// provider without a key.
base::Result<localfn::FetchResponse> llmFetch(const base::Context& ctx, Registry& reg, const std::string& provider,
                                              const localfn::FetchRequest& req, const Sender& send);

// The refusal of a bad path (empty when the path is acceptable).
base::Status CheckFetchPath(const std::string& path);

}  // namespace pelmar::assistant::fnmodels
