// The chat HTTP API of a project's assistant (agent/acp/<chat>): a chat's
// snapshot and its event stream (server-sent events), the actions on a chat,
// the assembly of a sent message (text, content blocks, images stored as
// uploads, the attachments note, the record references), the automatic title
// after a send, and the commit of the project folder after every turn.
//
// The handlers keep no state of their own: any number of streams and actions
// may run for one chat at once, each on its request's thread. Actions run on
// a context of their own, so a stop or a send completes when the browser tab
// closes.
#pragma once

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace pelmar::server {

struct Registry;
class Server;

// Registers agent/acp/, the commit after a turn and the project folder's
// repository at attach.
void registerACP(Registry& r);

// The attachments note of a message: how many images the user attached and
// their files on this computer, after prefix and two line feeds when prefix
// is not empty; prefix alone when there are no paths.
std::string promptFor(const std::string& prefix, const std::vector<std::string>& paths);

// The commit message of a turn: "助手：" and the prompt's first line (cut to
// 60 characters and "…"), or "（图片）" when that line is empty.
std::string commitMessage(const std::string& prompt);

// The turn-end hook of a view's assistant: commits the project folder with
// the message of the chat's last prompt when it has a folder and git is
// usable; a failure is only logged.
void acpTurnEnd(const Server& s, const std::string& chatID, const boost::json::value& event);

}  // namespace pelmar::server
