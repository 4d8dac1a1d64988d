// Context compaction: the pieces that replace a session's earlier
// conversation by a model-written summary, or, when no summary can be made,
// drop its oldest messages. The run's maybeCompact and compact (session.h)
// drive them; everything here is a pure function over copies of messages,
// so the stored history is never rewritten. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hoxel/llm/llm.h"

namespace hoxel::native {

namespace base = pelmar::base;

// The opening of the request for a summary; instructions given with
// /compact follow it.
extern const std::string_view kSummaryInstruction;

// The size of a message in bytes, as the compaction point and the
// characters-per-token scale count it (an image counts 5000).
int64_t msgSize(const llm::Message& m);
// The token estimate of a request: bytes times scale (0.5 when scale is 0
// or below), the fraction dropped.
int64_t estimate(const std::string& system, const std::vector<llm::Message>& msgs, double scale);
// A smaller copy of msgs for a summary request: older messages shrunk and,
// above budget, messages after the first left out; whether anything changed.
std::pair<std::vector<llm::Message>, bool> shrinkForSummary(const std::vector<llm::Message>& msgs, int64_t budget,
                                                            double scale);
// One message without reasoning, long texts cut, images and long arguments
// left out; whether anything changed.
std::pair<llm::Message, bool> shrinkMsg(const llm::Message& m);
// Images become a note and texts over limit bytes are cut by head and tail.
std::vector<llm::Part> cutParts(const std::vector<llm::Part>& parts, size_t limit);
// The fallback without a summary: how many of the newest messages stay
// within budget, and the text that stands for the dropped ones.
std::pair<int64_t, std::string> dropOldest(const std::vector<llm::Message>& msgs, int64_t budget,
                                           const std::string& errText, double scale);
// The error's message on one line, at most 300 characters.
std::string errText(const base::Error& e);

}  // namespace hoxel::native
