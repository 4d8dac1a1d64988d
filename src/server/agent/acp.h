// The chat HTTP API of a project's assistant (agent/acp/<chat>): a chat's
// snapshot and its event stream (server-sent events), the actions on a chat
// (a sent message goes to the chat sessions as the user wrote it, with the
// project's records for its references), and the commit of the project folder
// after every turn.
//
// The handlers keep no state of their own: any number of streams and actions
// may run for one chat at once, each on its request's thread. Actions run on
// a context of their own, so a stop or a send completes when the browser tab
// closes.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

namespace pelmar::server {

struct Registry;
class Server;

}  // namespace pelmar::server

namespace pelmar::server::agent {

// Registers agent/acp/, the commit after a turn and the project folder's
// repository at attach.
void registerACP(Registry& r);

// The commit message of a turn: "助手：" and the prompt's first line (cut to
// 60 characters and "…"), or "（图片）" when that line is empty.
std::string commitMessage(const std::string& prompt);

// The turn-end hook of a view's assistant: commits the project folder with
// the message of the chat's last prompt when it has a folder and git is
// usable; a failure is only logged.
void acpTurnEnd(const Server& s, const std::string& chatID, const boost::json::value& event);

}  // namespace pelmar::server::agent
