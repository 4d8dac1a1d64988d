/*
 * Answers one question in either of two ways and leaves both results in the same WebAnswer shape.
 * The command-line path builds arguments and standard input for an agent, runs it and reads its
 * JSON lines; the HTTP path posts a streamed request, gathers finished items from the events and
 * assembles the answer once the stream has ended. Both then pass the final text to SourcesInText,
 * so cited pages follow the same rules on either path. llmAsk picks the path from the record's
 * provider, or skips searching. The JSON helpers read a missing or wrongly typed field as empty,
 * so odd output shrinks an answer instead of aborting it.
 */
#include "assistant/fnmodels/websearch.h"

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "assistant/models/cli_catalog.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/llm/sse.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "platform/process.h"

namespace pelmar::assistant::fnmodels {

namespace bj = boost::json;

namespace {

// The limit holds for each search step on its own. The answer's own cited sources, built by
// SourcesInText, are not limited by it.
constexpr size_t kMaxSources = 15;
// 64 KiB of a refused request's body. Only 300 characters of detail reach the message, but the
// JSON around them has to be complete before it can be parsed.
constexpr size_t kMaxErrorBody = 64u << 10;
constexpr auto kRetryWait = std::chrono::seconds(4);
// Used by the Responses path when the caller gives no system text. The Markdown links it asks for
// are what SourcesInText can take titles from; a bare address brings none.
constexpr char kDefaultInstructions[] =
    "Answer the user's question. When you use web search, cite each source inline as a Markdown link to the page "
    "you used.";

// A missing key and a value of another type both give "", so callers test for emptiness and need
// no type check of their own.
std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
// The result points into o and is valid only while the parsed document lives. The event handlers
// below therefore copy whatever they keep.
const bj::object* objOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}
const bj::array* arrOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}
int64_t intOf(const bj::object* o, std::string_view key) {
  if (!o) return 0;
  const bj::value* v = o->if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  // The bound stays under 2^63 (about 9.22e18), beyond which the cast would be undefined. NaN
  // fails both comparisons and falls through to 0.
  if (v->is_double() && v->get_double() >= 0 && v->get_double() < 9e18) return static_cast<int64_t>(v->get_double());
  return 0;
}

// The end characters removed from every address: six ASCII marks, their
// full-width forms, the asterisk and the underscore.
const char* const kEnds[] = {".", ",", ";", ":", "!", "?", "。", "，", "；", "：", "！", "？", "*", "_"};

std::string trimURL(std::string u) {
  for (bool cut = true; cut && !u.empty();) {
    cut = false;
    for (const char* e : kEnds) {
      std::string_view end(e);
      // The comparison is by bytes. A full-width mark takes three bytes in UTF-8, so cutting
      // end.size() bytes removes the whole character and never a part of it.
      if (u.size() >= end.size() && std::string_view(u).substr(u.size() - end.size()) == end) {
        u.resize(u.size() - end.size());
        cut = true;
        break;
      }
    }
  }
  return u;
}

// At most n characters (UTF-8 code points) of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xE3 >> 4 is 14, hence three bytes. A stray
    // continuation byte counts as one character, so the loop always moves on.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence broken off at the end of s would otherwise carry i past the last byte.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The views point into s, which must outlive them. A "\r" before the newline is dropped, so CRLF
// output reads the same as LF.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // With <=, text that ends in a newline yields a last empty line, and empty input yields one
  // empty line.
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The last n lines of s, trimmed.
std::string lastLines(std::string_view s, size_t n) {
  // Trimming comes first so that trailing newlines don't use up the n lines. The string t must
  // stay alive here, because the views in lines point into it.
  std::string t = base::TrimSpace(s);
  auto lines = splitLines(t);
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  return out;
}

// Each line of the output that is a JSON object.
template <typename F>
void eachObject(std::string_view output, F fn) {
  for (std::string_view line : splitLines(output)) {
    // Lines that don't parse, or hold something other than an object, are passed over, so plain
    // log lines may be mixed in. The parsed value ends with its turn of the loop; fn has to copy
    // what it needs.
    auto v = base::json::Parse(line);
    if (v.ok() && v->is_object()) fn(v->get_object());
  }
}

void addQuery(std::vector<std::string>& qs, std::string_view q) {
  std::string t = base::TrimSpace(q);
  // Compared after trimming, so " rain ", "rain" and "" together add a single "rain".
  if (t.empty() || std::find(qs.begin(), qs.end(), t) != qs.end()) return;
  qs.push_back(std::move(t));
}

// Queries from an action: its `queries`, then its `query`.
std::vector<std::string> actionQueries(const bj::object* action) {
  std::vector<std::string> qs;
  if (!action) return qs;
  if (const bj::array* list = arrOf(*action, "queries"))
    for (const auto& q : *list)
      if (q.is_string()) addQuery(qs, q.get_string());
  // Goes through the same check as the list, so a `query` that repeats one of `queries` isn't
  // added twice.
  addQuery(qs, str(*action, "query"));
  return qs;
}

// The non-empty `url` of each object of the list, at most 15.
void addURLs(std::vector<std::string>& out, const bj::array* list) {
  if (!list) return;
  for (const auto& e : *list) {
    // Checked before each entry against everything already in out, so several lists added to one
    // step share the limit. Entries without an address don't count towards it, and repeated
    // addresses do.
    if (out.size() >= kMaxSources) return;
    if (!e.is_object()) continue;
    std::string u = str(e.get_object(), "url");
    if (!u.empty()) out.push_back(std::move(u));
  }
}

void merge(std::vector<WebSource>& list, std::string url, const std::string& title, bool fillTitle) {
  url = trimURL(std::move(url));
  if (url.empty()) return;
  for (auto& s : list)
    if (s.URL == url) {
      // The first non-empty title wins; a later one only fills a gap. Bare addresses pass
      // fillTitle as false, having no title to give.
      if (fillTitle && s.Title.empty()) s.Title = title;
      return;
    }
  list.push_back({std::move(url), title});
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The length of "http://" or "https://" at s[i], 0 when neither.
size_t schemeAt(std::string_view s, size_t i) {
  // substr throws when i is greater than s.size(). The link scan passes at most s.size(), since it
  // has already found the "(" inside the text. The match is case-sensitive.
  if (s.substr(i, 7) == "http://") return 7;
  if (s.substr(i, 8) == "https://") return 8;
  return 0;
}

}  // namespace

// The order of the passes decides both the order of the list and whose title is kept: titles in
// known come before link titles. A linked address is met again by the bare scan, where merge finds
// its entry and changes nothing.
std::vector<WebSource> SourcesInText(std::string_view text, const std::vector<WebSource>& known) {
  std::vector<WebSource> out;
  for (const auto& s : known) merge(out, s.URL, s.Title, true);
  // Markdown links: [title](http(s)://…) with a title on one line.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    // Stopping at a newline as well as "]" is what limits a title to one line; the next check
    // rejects the newline case.
    size_t close = text.find_first_of("]\n", i + 1);
    if (close == std::string_view::npos || text[close] != ']' || close + 1 >= text.size() || text[close + 1] != '(')
      continue;
    size_t start = close + 2, scheme = schemeAt(text, start);
    if (!scheme) continue;
    size_t end = start + scheme;
    while (end < text.size() && !isSpace(text[end]) && text[end] != ')') ++end;
    // Rejects a scheme with nothing after it, and an address that meets a space or the end of the
    // text before ")". The bare scan below can still pick up such an address, without its title.
    if (end == start + scheme || end >= text.size() || text[end] != ')') continue;
    merge(out, std::string(text.substr(start, end - start)), base::TrimSpace(text.substr(i + 1, close - i - 1)), true);
    // Leaves i on the closing ")", so scanning resumes after the link and brackets inside the
    // address aren't taken for a new one.
    i = end;
  }
  // Bare addresses.
  static constexpr std::string_view kStop = "<>\"'`|)]";
  for (size_t i = 0; i < text.size(); ++i) {
    size_t scheme = schemeAt(text, i);
    if (!scheme) continue;
    size_t end = i + scheme;
    while (end < text.size() && !isSpace(text[end]) && kStop.find(text[end]) == std::string_view::npos) ++end;
    if (end == i + scheme) continue;
    merge(out, std::string(text.substr(i, end - i)), "", false);
    // The loop's own increment then lands on the character that ended the address.
    i = end - 1;
  }
  return out;
}

// The answer text comes from the closing `result` object alone; text blocks in assistant messages
// are ignored. Sources is left empty for CLIWebSearch to fill.
base::Result<WebAnswer> parseClaudeSearch(std::string_view output) {
  WebAnswer a;
  bool complete = false;
  std::optional<std::string> failure;
  eachObject(output, [&](const bj::object& o) {
    std::string type = str(o, "type");
    if (type == "result") {
      complete = true;
      const bj::value* isErr = o.if_contains("is_error");
      // Only a boolean true marks a failure. Its message is kept aside, and the check after the
      // loop puts it ahead of any answer.
      if (isErr && isErr->is_bool() && isErr->get_bool()) {
        failure = str(o, "result");
        return;
      }
      a.Text = base::TrimSpace(str(o, "result"));
      const bj::object* u = objOf(o, "usage");
      // Cached input is reported apart from input_tokens, so all four are added: 10 + 2 + 3 + 5
      // gives 20.
      a.Tokens = intOf(u, "input_tokens") + intOf(u, "cache_creation_input_tokens") +
                 intOf(u, "cache_read_input_tokens") + intOf(u, "output_tokens");
    } else if (type == "assistant") {
      const bj::object* msg = objOf(o, "message");
      const bj::array* content = msg ? arrOf(*msg, "content") : nullptr;
      if (!content) return;
      for (const auto& b : *content) {
        if (!b.is_object()) continue;
        const bj::object& block = b.get_object();
        // A web search call is not recorded from here. Its step comes from the tool result below,
        // which carries both the query and the pages found, so it appears once.
        if (str(block, "type") != "tool_use" || str(block, "name") != "WebFetch") continue;
        const bj::object* input = objOf(block, "input");
        std::string url = input ? str(*input, "url") : "";
        if (!url.empty()) a.Searches.push_back({"open_page", {}, url, {}});
      }
    } else if (type == "user") {
      const bj::object* r = objOf(o, "tool_use_result");
      if (!r) return;
      std::string query = str(*r, "query");
      // The query is what marks a tool result as a search; results without one add no step.
      if (query.empty()) return;
      WebSearch s{"search", {query}, "", {}};
      // Entries of `results` may be plain text, which is skipped. The addresses of all its objects
      // go into one step and share the limit of 15.
      if (const bj::array* results = arrOf(*r, "results"))
        for (const auto& res : *results)
          if (res.is_object()) addURLs(s.Sources, arrOf(res.get_object(), "content"));
      a.Searches.push_back(std::move(s));
    }
  });
  if (failure) return base::Other("Claude Code：" + *failure);
  if (complete) return a;
  // Without a `result` object the raw output is the only clue, so its last three lines are shown,
  // cut to 300 characters.
  return i18n::Errorf("Claude Code 没有答完：%s", "Claude Code didn't finish answering: %s",
                      firstChars(lastLines(output, 3), 300));
}

// Unlike the Claude Code reader, this one lets answer text outweigh a reported error, and accepts
// text even when no `turn.completed` follows.
base::Result<WebAnswer> parseCodexSearch(std::string_view output) {
  WebAnswer a;
  bool complete = false;
  std::optional<std::string> failure;
  eachObject(output, [&](const bj::object& o) {
    std::string type = str(o, "type");
    if (type == "error") {
      // The first `error` is kept over later ones, while `turn.failed` below replaces whatever was
      // stored: "first", "second", then a failed turn reports the failed turn.
      if (!failure) failure = str(o, "message");
    } else if (type == "turn.failed") {
      const bj::object* e = objOf(o, "error");
      failure = e ? str(*e, "message") : "";
    } else if (type == "item.completed") {
      const bj::object* item = objOf(o, "item");
      if (!item) return;
      std::string itype = str(*item, "type");
      if (itype == "web_search") {
        const bj::object* action = objOf(*item, "action");
        WebSearch s;
        s.Type = action ? str(*action, "type") : "";
        // A step with no action, no type or the type "other" is counted as a search.
        if (s.Type.empty() || s.Type == "other") s.Type = "search";
        s.Queries = actionQueries(action);
        s.URL = action ? str(*action, "url") : "";
        addURLs(s.Sources, arrOf(*item, "results"));
        a.Searches.push_back(std::move(s));
      } else if (itype == "agent_message") {
        // Each message replaces the one before, so the last one is the answer.
        a.Text = base::TrimSpace(str(*item, "text"));
      }
    } else if (type == "turn.completed") {
      complete = true;
      const bj::object* u = objOf(o, "usage");
      a.Tokens = intOf(u, "input_tokens") + intOf(u, "output_tokens");
    }
  });
  if (failure && a.Text.empty()) return base::Other("Codex：" + *failure);
  // A completed turn without any text is still a successful, empty answer.
  if (complete || !a.Text.empty()) return a;
  return i18n::Errorf("Codex 没有答完：%s", "Codex didn't finish answering: %s", firstChars(lastLines(output, 3), 300));
}

base::Result<WebAnswer> CLIWebSearch(const base::Context& ctx, const complete::Env& env, const config::LLM& record,
                                     const std::string& system, const std::string& question) {
  // The agent's program.
  const CLIAgent* agent = FindCLIAgent(record.Provider);
  // An unknown provider has no catalog entry, so its id stands in for the name in messages.
  const std::string name = agent ? agent->name : record.Provider;
  std::string path = agent && env.Find ? env.Find(agent->cmd) : std::string();
  if (path.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "本机没找到 %s", "%s wasn't found on this computer", name);
  // A model equal to the provider id means none was chosen, and the agent then gets no model
  // argument.
  std::string model = !record.Model.empty() && record.Model != record.Provider ? record.Model : "";

  // Arguments and standard input.
  std::vector<std::string> args;
  std::string input;
  if (record.Provider == "codex") {
    // `--search` stands before the `exec` subcommand. The inner quotes in the -c value belong to
    // it, as Codex reads such values as TOML.
    args = {"--search", "exec",      "--json", "--skip-git-repo-check",         "--ephemeral",
            "-s",       "read-only", "-c",     "model_reasoning_effort=\"low\""};
    if (!model.empty()) args.insert(args.end(), {"-m", model});
    // "-" makes Codex read the prompt from standard input. It is the positional argument, so the
    // options are added before it.
    args.push_back("-");
    // Codex gets no separate argument for the system text here, so it leads the prompt, set off by
    // a blank line.
    input = system.empty() ? question : system + "\n\n" + question;
  } else {
    // Any provider other than codex takes this branch. `--tools` limits which tools exist, and
    // `--allowedTools` lets them run without a permission prompt, which nobody could answer in a
    // `-p` run.
    args = {"-p",
            "--output-format",
            "stream-json",
            "--verbose",
            "--tools",
            "WebSearch,WebFetch",
            "--allowedTools",
            "WebSearch,WebFetch",
            "--strict-mcp-config",
            "--no-session-persistence",
            "--effort",
            "low"};
    if (!system.empty()) args.insert(args.end(), {"--system-prompt", system});
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    input = question;
  }

  // One run in the temporary folder, ending with ctx.
  auto run = complete::cliRun(ctx, env, path, std::move(args), std::move(input));

  // The answer, read whether or not the run succeeded.
  std::string out = run.ok() ? run->out : "";
  auto read = record.Provider == "codex" ? parseCodexSearch(out) : parseClaudeSearch(out);
  bool succeeded = run.ok() && run->status.Success();
  // An agent may exit with an error after it has answered, so text that was read counts in spite
  // of the exit status.
  if (succeeded || (read.ok() && !read->Text.empty())) {
    if (!read.ok()) return read.error();
    read->Sources = SourcesInText(read->Text, {});
    return read;
  }
  // Reasons are tried from the most telling down: standard error, then what the parser found, then
  // why the run itself failed.
  std::string err = run.ok() ? base::TrimSpace(run->err) : "";
  if (!err.empty()) return base::Other(name + "：" + lastLines(err, 3));
  if (!read.ok() && run.ok()) return read.error();
  if (!run.ok()) return base::Error::Wrap(name + "：", run.error());
  // Reached when the program exited with a failure, wrote nothing to standard error and its output
  // read as an empty answer; only the exit status is left to report.
  return base::Other(name + "：" + run->status.String());
}

// --- The Responses endpoint ---------------------------------------------------------

namespace {

// A read error ends the loop just as the end of the data does: a partial body still serves for an
// error message. A null reader gives "".
std::string readAtMost(const std::shared_ptr<base::Reader>& r, size_t max) {
  std::string out;
  if (!r) return out;
  char chunk[16u << 10];
  while (out.size() < max) {
    // Asking for no more than what is left keeps out from growing past max.
    auto n = r->Read(chunk, std::min(sizeof chunk, max - out.size()));
    if (!n.ok() || *n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

// Tries `error.message`, then `detail`, then `message`, and falls back to the trimmed body when it
// isn't an object or has none of them.
std::string refusalDetail(const std::string& body) {
  auto v = base::json::Parse(body);
  if (v.ok() && v->is_object()) {
    const bj::object& o = v->get_object();
    std::string d;
    if (const bj::object* e = objOf(o, "error")) d = str(*e, "message");
    if (d.empty()) d = str(o, "detail");
    if (d.empty()) d = str(o, "message");
    if (!d.empty()) return d;
  }
  return base::TrimSpace(body);
}

base::Error refusal(const std::string& provider, int status, const std::string& body) {
  std::string detail = firstChars(refusalDetail(body), 300);
  if (status == 401)
    return i18n::KindErrorf(base::Kind::kRefused, "服务商「%s」的 key 无效（401），到 设置 → 模型 里改",
                            "Provider \"%s\" rejected the key (401); fix it in Settings → Models", provider);
  if (status == 404)
    return i18n::KindErrorf(base::Kind::kUnsupported, "服务商「%s」没有 /responses 接口（不支持 OpenAI Responses）：%s",
                            "Provider \"%s\" has no /responses endpoint (no OpenAI Responses support): %s", provider,
                            detail);
  return base::Other(base::Format("%s %d：%s", provider, static_cast<int64_t>(status), detail));
}

}  // namespace

base::Result<WebAnswer> responsesSearch(const base::Context& ctx, const ProviderFetch& fetch, const config::LLM& record,
                                        const std::string& system, const std::string& question, const RetryWait& wait) {
  const std::string& provider = record.Provider;
  // The provider "lumbra" is let through whatever API its record names; for others the Anthropic
  // API is refused before any request is sent.
  if (provider != "lumbra" && record.Api == "anthropic-messages")
    return i18n::KindErrorf(base::Kind::kUnsupported,
                            "服务商「%s」走 Anthropic 接口，联网搜索要用支持 OpenAI Responses 的服务商，或者本机的 "
                            "Claude Code / Codex",
                            "Provider \"%s\" uses the Anthropic API; web search needs a provider with the OpenAI "
                            "Responses API, or the local Claude Code / Codex",
                            provider);

  // The request.
  bj::object body{
      {"model", record.Model},
      {"instructions", system.empty() ? std::string(kDefaultInstructions) : system},
      {"input", bj::array{bj::object{{"type", "message"},
                                     {"role", "user"},
                                     {"content", bj::array{bj::object{{"type", "input_text"}, {"text", question}}}}}}},
      {"tools", bj::array{bj::object{{"type", "web_search"}}}},
      {"include", bj::array{"web_search_call.action.sources"}},
      {"store", false},
      {"stream", true}};
  localfn::FetchRequest req;
  req.URL = "/responses";
  req.Method = "POST";
  req.Headers = {{"content-type", "application/json"}};
  // Written once, outside the retry loop, so both attempts send the same body.
  req.Body = base::json::Write(body);
  req.Stream = true;

  // The answer, with one retry for a busy or failing provider.
  localfn::FetchResponse res;
  // Makes at most two requests. A success breaks out; a second failure, or a first one that isn't
  // 429 or 5xx, returns. A fetch that gives no response at all returns its error without a retry.
  for (int attempt = 0;; ++attempt) {
    PELMAR_ASSIGN(res, fetch(ctx, provider, req));
    if (res.Status >= 200 && res.Status <= 299) break;
    std::string text = res.Stream ? readAtMost(res.Stream, kMaxErrorBody) : res.Body.substr(0, kMaxErrorBody);
    // The body has been read by now; the stream is let go before the wait so it isn't held through
    // those seconds.
    res.Stream.reset();
    if (attempt == 0 && (res.Status == 429 || res.Status >= 500)) {
      bool waited = wait ? wait(ctx, kRetryWait) : ctx.Wait(kRetryWait);
      // ctx is checked even when the wait reports success, because a supplied wait function may
      // not watch it.
      if (!waited || ctx.Done())
        return ctx.Err().ok() ? base::Error(base::Kind::kCanceled, "canceled") : ctx.Err().error();
      continue;
    }
    return refusal(provider, res.Status, text);
  }

  // The event stream, closed on every path out.
  std::shared_ptr<base::Reader> stream = std::move(res.Stream);
  // A response that arrives as a whole body is read through the same event parser as a streamed
  // one.
  if (!stream) stream = std::shared_ptr<base::Reader>(base::NewStringReader(res.Body));
  std::optional<std::string> failure;
  std::optional<bj::object> final;
  // Kept as a fallback for when the closing event is missing or lists no output.
  std::vector<bj::object> items;
  hoxel::llm::SSEReader events([&](std::string_view data) -> base::Status {
    auto v = base::json::Parse(data);
    // Returning Ok skips data that isn't a JSON object without ending the stream.
    if (!v.ok() || !v->is_object()) return base::Ok();
    const bj::object& ev = v->get_object();
    std::string type = str(ev, "type");
    if (type == "error") {
      const bj::object* e = objOf(ev, "error");
      // The message may sit in a nested `error` object or on the event itself; the nested one is
      // preferred.
      std::string m = e ? str(*e, "message") : "";
      failure = m.empty() ? str(ev, "message") : m;
    } else if (type == "response.failed") {
      const bj::object* r = objOf(ev, "response");
      const bj::object* e = r ? objOf(*r, "error") : nullptr;
      std::string m = e ? str(*e, "message") : "";
      failure = m.empty() ? std::string("response.failed") : m;
    } else if (type == "response.completed" || type == "response.incomplete") {
      // Copied, because the parsed event is gone when the callback returns. An incomplete response
      // is kept too, so an answer cut short is returned with the text it has.
      if (const bj::object* r = objOf(ev, "response")) final = *r;
    } else if (type == "response.output_item.done") {
      if (const bj::object* item = objOf(ev, "item")) items.push_back(*item);
    }
    return base::Ok();
  });
  // What ended the stream before its end: a read failure or an over-long line.
  std::optional<base::Error> broke;
  std::string chunk(64u << 10, '\0');
  while (!events.Done()) {
    auto n = stream->Read(chunk.data(), chunk.size());
    if (!n.ok()) broke = n.error();
    // A failed read and the end of the data both close the parser with End; otherwise the bytes
    // just read are fed to it.
    base::Status st = !n.ok() || *n == 0 ? events.End() : events.Feed(std::string_view(chunk.data(), *n));
    // A read failure is recorded first, so an error from End can't replace the actual cause.
    if (!st.ok() && !broke) broke = st.error();
    if (!n.ok() || *n == 0 || !st.ok()) break;
  }
  stream.reset();
  // A reported failure discards any text already received, unlike in parseCodexSearch.
  if (failure) return base::Other(provider + "：" + *failure);

  // The answer from the items.
  std::vector<bj::object> from;
  const bj::array* output = final ? arrOf(*final, "output") : nullptr;
  // The closing event's output takes precedence over the collected items. Using both would repeat
  // every item.
  if (output && !output->empty()) {
    for (const auto& it : *output)
      if (it.is_object()) from.push_back(it.get_object());
  } else {
    from = std::move(items);
  }
  WebAnswer a;
  std::vector<std::string> texts;
  std::vector<WebSource> known;
  for (const bj::object& item : from) {
    std::string type = str(item, "type");
    if (type == "message") {
      const bj::array* content = arrOf(item, "content");
      if (!content) continue;
      for (const auto& p : *content) {
        if (!p.is_object()) continue;
        std::string text = str(p.get_object(), "text");
        if (!text.empty()) texts.push_back(std::move(text));
        if (const bj::array* anns = arrOf(p.get_object(), "annotations"))
          for (const auto& an : *anns)
            if (an.is_object() && !str(an.get_object(), "url").empty())
              known.push_back({str(an.get_object(), "url"), str(an.get_object(), "title")});
      }
    } else if (type == "web_search_call") {
      const bj::object* action = objOf(item, "action");
      WebSearch s;
      s.Type = action ? str(*action, "type") : "";
      // Only a missing type becomes "search" here; other names are kept as sent.
      if (s.Type.empty()) s.Type = "search";
      s.Queries = actionQueries(action);
      s.URL = action ? str(*action, "url") : "";
      if (action) addURLs(s.Sources, arrOf(*action, "sources"));
      a.Searches.push_back(std::move(s));
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) a.Text += (i ? "\n" : "") + texts[i];
  // Text without a closing event is accepted, and so is a closing event without text. Only when
  // both are missing is the answer reported as unfinished.
  if (a.Text.empty() && !final) {
    if (broke)
      return i18n::Errorf("回答没有读完（连接中途断了）：%v", "The answer didn't finish (the connection dropped): %v",
                          *broke);
    return i18n::New("回答没有读完（连接中途断了）", "The answer didn't finish (the connection dropped)");
  }
  if (final) a.Tokens = intOf(objOf(*final, "usage"), "total_tokens");
  a.Sources = SourcesInText(a.Text, known);
  return a;
}

// --- A function's question ----------------------------------------------------------

base::Result<localfn::LLMAnswer> llmAsk(const base::Context& ctx, const AskEnv& env, const localfn::LLMAsk& ask) {
  // The model is settled before the path is chosen, so an unknown provider fails the same way with
  // or without search.
  PELMAR_ASSIGN(config::LLM record, env.ModelFor(ctx, ask.Provider, ask.Model));
  localfn::LLMAnswer out;
  out.Model = record.ID;
  if (!ask.WebSearch) {
    PELMAR_ASSIGN(out.Text, env.Complete(ctx, ask.System, ask.Prompt, record));
    return out;
  }
  bool cli = record.Provider == "claude-code" || record.Provider == "codex";
  // Both functions have the same type, so one call serves either; the prompt is passed as the
  // question.
  PELMAR_ASSIGN(WebAnswer a, (cli ? env.CLISearch : env.ResponsesSearch)(ctx, record, ask.System, ask.Prompt));
  out.Text = std::move(a.Text);
  // Clamped because the outgoing field is an int while the count is 64-bit.
  out.Tokens = static_cast<int>(std::min<int64_t>(a.Tokens, INT32_MAX));
  for (auto& s : a.Sources) out.Sources.push_back({std::move(s.URL), std::move(s.Title)});
  for (auto& s : a.Searches)
    out.Searches.push_back({std::move(s.Type), std::move(s.Queries), std::move(s.URL), std::move(s.Sources)});
  return out;
}

}  // namespace pelmar::assistant::fnmodels
