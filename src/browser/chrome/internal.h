// What the Chrome manager's files share, and its tests look at.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/manager.h"
#include "cdp/cdp.h"

namespace pelmar::browser::chrome {

// Whether a profile name may be used: an optional scope and a slash, then a
// lower-case name.
bool validProfileName(std::string_view name);
// The name shown in messages: the last path element.
std::string profileName(std::string_view name);
base::Error invalidProfileName(const std::string& name);

// A body the browser decoded from UTF-8 as Windows-1252, repaired; any other
// text as it is.
std::string fixMojibake(std::string_view text);

// A duration as messages show it: "30s", "2.5s" (and "30 秒", "2.5 秒").
std::string secsEn(std::chrono::nanoseconds d);
std::string secsZh(std::chrono::nanoseconds d);

// The key on window of the function that gives the closed shadow roots
// pages made, and the script that records them.
const std::string& shadowKey();
std::string shadowHook();

// Stops this user's processes started with exactly --user-data-dir=<folder>:
// ten polite passes, then ten forced ones, 200 ms apart, until none is left.
void killProfile(const std::string& folder);

// Runs fn in a task of its own.
void spawn(std::function<void()> fn);

// For tests: the browser process behind a page, and its tab.
int pagePid(const Page& p);
std::shared_ptr<cdp::Tab> pageTab(const Page& p);

}  // namespace pelmar::browser::chrome
