// How the web application presents the assistant of the open project: a
// name, a short introduction and a few example requests. Built-in defaults in
// the interface language, overridden field by field by the `assistant` object
// of the project's pelmar.json (else velmont.json), and that in turn by the
// edition's. The status endpoint puts it under the key `assistant` for a
// ready project (registerAssistantInfo).
//
// Pure functions over the project folder and the edition's value; they read
// the interface language at each call. Safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_members.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::agent {

struct assistantInfo {
  std::string Name;
  std::string Intro;
  std::vector<std::string> Suggestions;
};

constexpr auto JSONMembers(const assistantInfo*) {
  using namespace pelmar::base::json;
  return Members(Member("name", &assistantInfo::Name), Member("intro", &assistantInfo::Intro),
                 Member("suggestions", &assistantInfo::Suggestions));
}

// The built-in presentation in the interface language.
assistantInfo defaultAssistant();

// Applies one `assistant` override object: each of name, intro and
// suggestions that gives a non-empty value replaces what is there.
void applyAssistant(assistantInfo& info, const boost::json::value& override_);

// A string, or the best entry of an object from language code to string
// (the interface language's, the other one's, then "zh-CN"); else empty.
std::string localizedText(const boost::json::value& v);
// An array of strings, or the interface language's (else the other
// language's) non-empty array of an object; else none.
std::optional<std::vector<std::string>> localizedList(const boost::json::value& v);

// The presentation for a project folder under the given edition value
// (Edition::Assistant), and under the process's own edition.
assistantInfo projectAssistant(const std::string& projectDir, const std::optional<boost::json::value>& edition);
assistantInfo projectAssistant(const std::string& projectDir);

// projectAssistant's value as the status answer gives it, made again only
// when the folder's settings files may have changed (platform::Changes), or
// the folder, the interface language or the edition's value is another:
// each thread keeps the last one it made.
boost::json::value assistantStatus(const std::string& projectDir, const std::optional<boost::json::value>& edition);
// The same value as this thread keeps it: it stays as it is until this
// thread asks again. `serial`, when given, is set to a number that this
// thread gives no other value it makes.
const boost::json::value& keptAssistantStatus(const std::string& projectDir,
                                              const std::optional<boost::json::value>& edition,
                                              uint64_t* serial = nullptr);

// Registers the status answer's `assistant` member: the presentation for the
// open project's folder. Part of registerAgent.
void registerAssistantInfo(Registry& r);

}  // namespace pelmar::server::agent
