// The workers that notify accepted events and process their inboxes.
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "server/automation/inboxes.h"
#include "server/family.h"

namespace pelmar::server::automation {
namespace {

std::string jobKey(const std::string& project, const std::string& inboxID) {
  std::string key = project;
  key += '\0';
  key += inboxID;
  return key;
}

// Records on the stored event that it was not notified (errors of this step
// are ignored, as for a failed notification: the event is processed anyway).
void notNotified(const Server& s, const std::string& project, const inbox::Def& def, const std::string& id) {
  const base::Error why =
      i18n::New("等着发的通知太多，这个事件没有发通知",
                "Too many notifications were waiting: this event wasn't notified", base::Kind::kRefused);
  base::Logf("收件箱 %s/%s 的通知没发出去：%v", project, def.ID, why);
  const std::string text = why.Message();
  (void)inboxStore(s, project)->Change(def.ID, id, [&](inbox::Event& e) { e.NotifyError = text; });
}

// The worker of one inbox: takes its queued jobs until there is none, or
// the service stops (what is still queued then is dropped: its events stay
// pending).
void work(const Server& s, const base::Context& ctx, const std::string& key) {
  inboxWork& q = inboxOf(s).work;
  for (;;) {
    inboxWork::Job job;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      auto it = q.jobs.find(key);
      if (it == q.jobs.end() || ctx.Done()) {
        if (it != q.jobs.end() && !it->second.notify.empty())
          base::Logf("服务在停，收件箱 %s/%s 还有 %d 个事件的通知没发", it->second.project, it->second.def.ID,
                     static_cast<int>(it->second.notify.size()));
        q.running.erase(key);
        return;
      }
      job = std::move(it->second);
      q.jobs.erase(it);
      q.waiting -= job.notify.size();
    }
    try {
      const auto store = inboxStore(s, job.project);
      for (const std::string& id : job.notify) {
        if (ctx.Done()) break;
        if (auto e = store->Get(job.def.ID, id); e.ok()) inboxNotify(s, job.project, job.def, *e);
      }
      // A whole batch moved on: what is left is handled next, without
      // waiting for another event or the loop's tick.
      if (!ctx.Done() && processInbox(s, job.project, job.def).more()) queueInbox(s, job.project, job.def, "");
    } catch (const std::exception& ex) {
      base::Logf("收件箱 %s/%s：%s", job.project, job.def.ID, ex.what());
    }
  }
}

}  // namespace

void queueInbox(const Server& s, const std::string& project, const inbox::Def& def, const std::string& eventID) {
  inboxWork& q = inboxOf(s).work;
  const std::string key = jobKey(project, def.ID);
  bool full = false, start = false;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    inboxWork::Job& job = q.jobs[key];
    job.project = project;
    job.def = def;
    if (!eventID.empty() && !def.Notify.empty()) {
      if (q.waiting >= q.maxWaiting) {
        full = true;
      } else {
        job.notify.push_back(eventID);
        q.waiting++;
      }
    }
    // A running worker takes the job when its own ends.
    start = q.running.insert(key).second;
  }
  if (full) notNotified(s, project, def, eventID);
  if (start) startTask(s, [key](const Server& view, const base::Context& ctx) { work(view, ctx, key); });
}

}  // namespace pelmar::server::automation
