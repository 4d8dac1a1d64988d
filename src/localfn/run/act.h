// The single-goal stepper behind page.act: it lists the page's visible
// interactive elements as numbered lines, asks the browser model (the run's
// BrowserLLM hook) for one action at a time, performs it, and stops once the
// goal is reached, by the model's word or because the `until` selector is on
// the page. Solutions of clicks and key presses are kept per site and goal in
// the action cache file (Host.ActCache) and replayed without the model; a page
// that needs a person is brought to the front until the person has dealt
// with it.
//
// Everything here runs on the run's script thread and blocks it; only the
// cache file is shared between runs, under one lock of the whole process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localfn/localfn.h"
#include "localfn/run/ctx.h"

namespace pelmar::localfn::run {

// One listed element; it carries ID as its data-pelmar-act attribute.
struct actElement {
  int ID = 0;
  std::string Tag, Role, Text, Label, Hint, Type;
  bool Dialog = false, Disabled = false, Editable = false, Hover = false;
};

// What the listing script answers.
struct actPage {
  std::string URL, Title;
  std::vector<actElement> List;
  bool DialogOnly = false;
};

// One step of a stored solution: a key press when Key is set, else a click of
// the element with that tag, text and label.
struct actCached {
  std::string Key, Tag, Role, Text, Label;
};

// The options of page.act.
struct actOptions {
  std::string Until;
  int MaxSteps = 0;  // as given; act clamps it
  std::vector<std::string> Avoid;
};

// The script that numbers the page's elements and answers them as JSON text
// (at most limit elements); shared with the browser assistant.
std::string actListScript(int limit);
// Lists the page's elements (numbering them in the page).
base::Result<actPage> actSnapshot(const base::Context& ctx, BrowserPage& page);
// The element's line as the model sees it: `[3] button label="Close"`.
std::string actDescribe(const actElement& e);
// A text without white space, in lower case.
std::string actNorm(const std::string& s);
// Whether an avoid entry names the element's text or label.
bool actAvoided(const std::vector<std::string>& avoid, const std::string& text, const std::string& label);
// Clicks a listed element by its number.
base::Status actClick(const base::Context& ctx, BrowserPage& page, const actElement& e);
// Refuses Enter or Space while the focused element is a forbidden one.
base::Status actPressAllowed(const base::Context& ctx, BrowserPage& page, const std::string& key,
                             const std::vector<std::string>& avoid);

// The cache file: each key "<host>\0<goal>" holds one solution. Get answers
// none for no entry; Put with no steps deletes the key (nothing is written
// when it was absent). The file is written through a temporary file.
std::optional<std::vector<actCached>> actCacheGet(const std::string& file, const std::string& key);
void actCachePut(const std::string& file, const std::string& key, const std::vector<actCached>& steps);

// The action record of a model reply; none when the reply holds no usable
// JSON object.
struct actAction {
  std::string Action, Text, Key, Reason;
  int64_t ID = 0, DY = 0, MS = 0;
};
std::optional<actAction> actParse(const std::string& reply);

// page.act on the run's page: the result object ({ok, steps, cached,
// actions}) or the error that ends the call.
base::Result<Value> act(runner& r, const base::Context& ctx, BrowserPage& page, const std::string& goal,
                        const actOptions& o);

}  // namespace pelmar::localfn::run
