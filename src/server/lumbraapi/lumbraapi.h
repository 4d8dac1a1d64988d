// The platform family: what the service does with the hosting platform as a
// whole. For now the rated replies: a rating is stored in the chat, settled
// for a few seconds so that only the last of a quick series counts, sent to
// the platform as feedback, and queued in the data folder's
// "feedback-queue.jsonl" when it cannot be sent, for the retry loop.
#pragma once

#include "server/family.h"

namespace pelmar::server {

// Registers apiChatFeedback and the task retryFeedback.
void registerPlatform(Registry& r);

}  // namespace pelmar::server
