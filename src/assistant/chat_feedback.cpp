// The messages a rating reads, and the rating itself.
#include "assistant/assistant.h"
#include "assistant/chats/chats.h"
#include "hoxel/chatlog/event.h"
#include "hoxel/chatlog/replies.h"

namespace pelmar::assistant {

base::Result<std::vector<boost::json::value>> Assistant::ChatMessages(const std::string& id) {
  if (auto st = CheckChatID(id); !st.ok()) return st.error();
  ChatFiles* f = files();
  PELMAR_ASSIGN(Chat c, f->LoadChat(id));
  if (!c.Messages.empty()) return std::move(c.Messages);  // an older chat keeps its messages in its file
  PELMAR_ASSIGN(std::vector<hoxel::chatlog::Event> events, hoxel::chatlog::ReadFile(f->EventsPath(id)));
  return hoxel::chatlog::UIMessages(events);
}

base::Status Assistant::SetFeedback(const std::string& id, const std::string& messageID, const std::string& rating) {
  if (auto st = CheckChatID(id); !st.ok()) return st;
  return files()->SetFeedback(id, messageID, rating);
}

}  // namespace pelmar::assistant
