// The assistant's handlers of the service: the path of the assistant's tool
// server (/_velmont/mcp), served by the assistant family of the request's
// project through the assistant seam, the chat HTTP API (acp.h), the chat
// media (media.h) and the model providers offered to the project's pages
// (local/llm/providers). Stopping and resetting the assistant (agent/abort,
// agent/reset) are among the settings family's small endpoints.
//
// registerAgent fills a registry once at start-up (one thread).
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::agent {

// Registers the family's handlers.
void registerAgent(Registry& r);
// GET local/llm/providers (llm_providers.cpp), part of registerAgent.
void registerLLMProviders(Registry& r);

}  // namespace pelmar::server::agent
