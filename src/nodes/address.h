// Addresses of team servers as a computer links to them: the stored form of
// an address the user typed, the WebSocket address its node client dials,
// and whether the address sends the node token in the clear.
//
// The team-server links store and compare addresses in the normalised form;
// the project move matches an address against the links with it. Pure
// functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::nodes {

// The address with the white space around it and every trailing "/" removed.
std::string normServerURL(std::string_view text);

// The node endpoint of the team server at address: trimmed as normServerURL
// does and parsed as a URL; "https" becomes "wss" and any other scheme "ws",
// and "/_pelmar/api/nodes/connect" follows the path (without its trailing
// "/"). Empty when the address does not parse or names no host.
std::string nodeConnectURL(std::string_view address);

// True for an http:// address whose host is not this computer's loopback
// (localhost, 127.0.0.0/8, ::1): the node token travels unencrypted there.
bool clearTextLink(std::string_view address);

}  // namespace pelmar::nodes
