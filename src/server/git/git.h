// The git family: /_velmont/git/<project id>.git/ in a server deployment,
// where people fetch and push a project's code with git (the command line's
// clone, pull and push, or plain git clients). Each request runs git's own
// http-backend on the project folder's repository; fetching needs an access
// token, pushing also the right to change the back office. At a push's
// discovery request and again before its objects are received, the project
// folder's own uncommitted changes are committed under the repository's
// lock, which is then held until git has taken the push, so that it never
// races a commit of the assistant on the same index.
//
// registerGit fills a registry once at start-up (one thread); the handler
// keeps no state and serves any number of requests at once.
#pragma once

namespace pelmar::server {
struct Registry;
}  // namespace pelmar::server

namespace pelmar::server::git {

// Registers the handler of /_velmont/git/.
void registerGit(Registry& r);

}  // namespace pelmar::server::git
