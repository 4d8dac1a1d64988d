/*
 * Keeps the page last reported in the core's state behind one mutex and, when the edition has a
 * main view with an address, words it as a sentence for the assistant.
 */
#include "server/project/main_view.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "brand/brand.h"
#include "server/family.h"

namespace pelmar::server {
namespace {

struct mainViewPageState {
  std::mutex mu;
  mainViewPage page;  // guarded by mu
};

mainViewPageState& pageOf(const Server& s) { return coreState(s).Get<mainViewPageState>(); }

}  // namespace

void setMainViewPage(const Server& s, mainViewPage page) {
  mainViewPageState& st = pageOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  st.page = std::move(page);
}

mainViewPage mainViewPageOf(const Server& s) {
  mainViewPageState& st = pageOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  return st.page;
}

std::string mainViewSentence(const Server& s) {
  const brand::Edition& ed = brand::CurrentEdition();
  if (!ed.MainView || ed.MainView->URL.empty()) return "";
  // Works on one copy, so the address and title in the sentence come from the same report even if
  // another thread replaces the page meanwhile.
  const mainViewPage page = mainViewPageOf(s);
  if (page.url.empty()) return "";
  // Without a title the shorter sentence is used, which avoids an empty pair of title brackets.
  if (!page.title.empty())
    return base::Format(
        "用户发这条消息时，左侧主区域打开的页面是 "
        "%s（标题：%s）。用户说「这个」「这里」「当前」时，多半指这个页面上的东西。",
        page.url, page.title);
  return base::Format(
      "用户发这条消息时，左侧主区域打开的页面是 %s。用户说「这个」「这里」「当前」时，多半指这个页面上的东西。",
      page.url);
}

}  // namespace pelmar::server
