// The page the edition's main view shows, as the desktop shell last reported
// it to the platform family, and the sentence about it that each user
// message to the assistant carries. Lives for the process (state of the
// core), never stored.
//
// Any thread: the page has its own lock, held only to read or replace it.
#pragma once

#include <string>

#include "server/server.h"

namespace pelmar::server {

struct mainViewPage {
  std::string url;  // empty when none
  std::string title;
};

// Replaces the page the main view shows.
void setMainViewPage(const Server& s, mainViewPage page);
// The page last set; empty when none.
mainViewPage mainViewPageOf(const Server& s);

// The sentence for the assistant on the page the main view shows (Chinese
// only); empty without an edition main view with an address of its own, or
// without a page.
std::string mainViewSentence(const Server& s);

}  // namespace pelmar::server
