/*
 * Answers the completion calls and the model lookup of the base Agent class with the error from
 * i18n::Unavailable(), reading none of their arguments. BasicAgent overrides all five with the
 * same answer, so virtual calls reach these bodies only through an assistant that doesn't override
 * them.
 */
#include "agent/agent.h"
#include "i18n/unavailable.h"

namespace pelmar::agent {

base::Result<std::string> Agent::Complete(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> Agent::CompleteAgent(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> Agent::CompleteBrowser(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}
base::Result<std::string> Agent::CompleteWith(const base::Context&, const config::LLM&, const std::string&,
                                              const std::string&) {
  return i18n::Unavailable();
}
base::Result<config::LLM> Agent::ModelFor(const base::Context&, const std::string&, const std::string&) {
  return i18n::Unavailable();
}

}  // namespace pelmar::agent
