/*
 * Answers for a bridge without connections, where asking for a particular profile gets a different
 * error from asking for whichever is there.
 */
#include "extbridge/null.h"

#include "http/http.h"
#include "i18n/unavailable.h"

namespace pelmar::extbridge {

void NullBridge::ServeRequest(const base::Context&, http::ResponseWriter& w, http::Request&) {
  http::Error(w, i18n::Unavailable().Message(), 503);
}

base::Result<Bridge::Picked> NullBridge::Pick(const std::string& id, const std::string&) {
  // Without an id the shared sentinel is returned, which callers can test with base::Is.
  if (id.empty()) return ErrNotConnected();
  return i18n::Errorf("这个 Chrome 现在没连上（%s）：打开它，确认 Pelmar 插件开着",
                      "That Chrome isn't connected (%s): open it and make sure the Pelmar extension is on", id);
}

std::shared_ptr<Bridge> NewNullBridge() { return std::make_shared<NullBridge>(); }

}  // namespace pelmar::extbridge
