/*
 * Composes the system prompt by appending sections to one string in a fixed order, and holds the
 * whole-word replacement used on prompt text. systemPrompt picks the mode first: a workspace
 * edition off a server goes to workspaceSystemPrompt, everything else starts from the base text.
 * Section functions return an empty string when they have nothing to say, so the composers append
 * them without checks. Fixed texts with placeholders go through fill; text read from the project
 * folder is appended afterwards and never passes through it.
 */
#include "assistant/prompt/prompt.h"

#include <locale.h>
#include <wctype.h>

#include <initializer_list>

#include "assistant/prompt/prompt_texts.h"
#include "base/file.h"
#include "base/text.h"
#include "plugin/plugin.h"

namespace pelmar::assistant {

namespace {

namespace pt = prompttext;

// The text with %[1]s, %[2]s … replaced by the values in order.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(text.size() + 256);
  for (size_t i = 0; i < text.size();) {
    // The length check comes before text[i + 3] and text[i + 4] are read, so a "%[" close to the
    // end is copied as plain text. The index is one digit, which limits a text to %[1]s through
    // %[9]s.
    if (text.compare(i, 2, "%[") == 0 && i + 5 <= text.size() && text[i + 3] == ']' && text[i + 4] == 's') {
      const size_t n = static_cast<size_t>(text[i + 2] - '1');
      // n is unsigned, so "%[0]s" wraps to a huge index and fails this test like any number
      // without a value; the placeholder then stays in the output as written. Inserted values are
      // not scanned again, so a path containing "%[1]s" is kept literally.
      if (n < values.size()) {
        out += *(values.begin() + n);
        i += 5;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The first n code points of s, and whether s was longer.
std::string_view cut(std::string_view s, size_t n, bool* longer) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a code
    // point and never inside one. With n = 1, "一二" is cut at byte 3 and gives "一".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) {
      *longer = true;
      return s.substr(0, i);
    }
    ++chars;
  }
  *longer = false;
  return s;
}

std::string tooLongNote(std::string_view file) {
  return "\n…（太长，后面截掉了，完整的看工作目录的 " + std::string(file) + "）";
}

std::string languageLine(const PromptInput& in, std::string_view tail) {
  // Only the exact value "en" gives English; an empty locale or "fr" gives Chinese.
  return "\n\n界面语言：" + std::string(in.Locale == "en" ? "English" : "中文") + std::string(tail);
}

// The base prompt's chart and local-media sections.
std::string_view baseTail() { return pt::kBase.substr(pt::kBase.find(pt::kChartsHeading)); }

}  // namespace

std::string editionPrompt(std::string_view editionName, std::string_view dataDir) {
  // Under its own name the program needs no renaming section; this is also the default of
  // PromptInput::EditionName.
  if (editionName == "Pelmar") return "";
  return fill(pt::kEdition, {editionName, dataDir});
}

std::string instructions(const std::string& projectDir) {
  if (projectDir.empty()) return "";
  auto text = base::ReadFile(join(projectDir, "INSTRUCTIONS.md"));
  if (!text.ok()) return "";
  // Trimming comes before the cut, so blank space around the text does not use up the limit. A
  // file of blanks only gives no section, the same as a missing one.
  const std::string_view trimmed = base::TrimSpaceView(*text);
  if (trimmed.empty()) return "";
  bool longer = false;
  std::string out(pt::kInstructionsHead);
  out += cut(trimmed, kPromptFileLimit, &longer);
  if (longer) out += tooLongNote("INSTRUCTIONS.md");
  return out;
}

std::string workspaceNotes(const std::string& projectDir) {
  if (projectDir.empty()) return "";
  // The first file that reads wins, even when it is empty: an empty PELMAR.md still hides
  // VELMONT.md, and kNoNotes is used only when neither reads.
  for (const char* name : {"PELMAR.md", "VELMONT.md"}) {
    auto text = base::ReadFile(join(projectDir, name));
    if (!text.ok()) continue;
    bool longer = false;
    // Here the cut comes before the trim, unlike in instructions, so leading blanks count towards
    // the limit.
    std::string body(cut(*text, kPromptFileLimit, &longer));
    if (longer) body += tooLongNote(name);
    return "\n\n## 项目（" + std::string(name) + "）\n" + std::string(base::TrimSpaceView(body));
  }
  return std::string(pt::kNoNotes);
}

std::string projectTasks(const std::string& projectDir, const std::vector<PromptTask>& tasks) {
  if (projectDir.empty() || tasks.empty()) return "";
  std::string out(pt::kTasksHead);
  for (const PromptTask& t : tasks) {
    out += "- " + t.Name + "（" + t.Path;
    if (!t.PromptFile.empty()) out += "；写法 " + t.PromptFile;
    out += "）";
    if (!t.Description.empty()) out += "：" + t.Description;
    out += "\n";
  }
  return out;
}

std::string projectPlugins(const std::string& projectDir) {
  if (projectDir.empty()) return "";
  const std::vector<std::string> ids = plugin::IDs(projectDir);
  if (ids.empty()) return "";
  std::string out(pt::kPluginsHead);
  for (const std::string& id : ids) {
    plugin::Meta meta;
    // A plugin.json that does not read still lists the plugin under its id.
    (void)plugin::ReadMeta(join(join(projectDir, "plugins"), id), id, &meta);
    // The Chinese name is preferred, then the English one, then the id, so the line is never
    // without a name. A description has no such last resort and is left out when both languages
    // are empty.
    const std::string& name = !meta.Name.zh.empty() ? meta.Name.zh : !meta.Name.en.empty() ? meta.Name.en : id;
    const std::string& desc = !meta.Description.zh.empty() ? meta.Description.zh : meta.Description.en;
    out += "- " + id + "：" + name;
    if (!desc.empty()) out += "。" + desc;
    out += "\n";
  }
  return out;
}

std::string workInStoragePrompt(std::string_view workDir, std::string_view where) {
  return fill(pt::kWorkInStorage, {workDir, where});
}

std::string workFilesPrompt(const PromptInput& in) {
  if (in.WorkspaceID.empty() || in.WorkFilesDir.empty()) return "";
  std::string out = fill(pt::kWorkFiles, {in.ProjectDir, in.DataDir, in.WorkFilesDir});
  // The storage section refers back to the work-files folder just introduced, so it must follow
  // kWorkFiles.
  if (in.StorageKind == "s3") out += workInStoragePrompt(in.WorkFilesDir, in.StorageWhere);
  return out;
}

std::string skillDirPrompt(const std::string& dataDir) {
  return fill(pt::kSkillDir, {join(dataDir, "skills"), join(dataDir, "skills.json"), join(dataDir, "builtin-skills")});
}

std::string workspaceSkillDirPrompt(const std::string& dataDir) {
  return fill(pt::kWorkspaceSkillDir,
              {join(dataDir, "skills"), join(dataDir, "skills.json"), join(dataDir, "builtin-skills")});
}

std::string workspacePrompt(const PromptInput& in) {
  const std::string site = in.MainViewURL.empty() ? "" : "（" + in.MainViewURL + "）";
  return fill(pt::kWorkspace, {in.EditionName, site, in.ProjectDir}) + std::string(baseTail());
}

std::string workspaceSystemPrompt(const PromptInput& in) {
  std::string out = workspacePrompt(in);
  out += editionPrompt(in.EditionName, in.DataDir);
  out += languageLine(in, "（用户在设置里选的，或跟随系统）。");
  if (in.PlatformConnected) out += pt::kPlatformWorkspace;
  // The heading of the user's instructions says they override what stands above them, so moving
  // this line changes which sections they override.
  out += instructions(in.ProjectDir);
  out += workspaceSkillDirPrompt(in.DataDir);
  return out;
}

std::string systemPrompt(const PromptInput& in) {
  // Server is tested first: a server deployment gets the project prompt even when the edition has
  // its workspace flag set.
  if (!in.Server && in.EditionWorkspace) return workspaceSystemPrompt(in);
  std::string out(pt::kBase);
  out += editionPrompt(in.EditionName, in.DataDir);
  out += languageLine(in, "（用户在 Pelmar 设置里选的，或跟随系统）。");
  out += in.Server ? fill(pt::kServer, {in.DataDir}) : std::string(pt::kLocal);
  if (in.PlatformConnected) out += pt::kPlatformProject;
  out += workFilesPrompt(in);
  out += workspaceNotes(in.ProjectDir);
  out += instructions(in.ProjectDir);
  out += projectPlugins(in.ProjectDir);
  out += projectTasks(in.ProjectDir, in.Tasks);
  out += skillDirPrompt(in.DataDir);
  return out;
}

namespace {

// The code point that ends just before `end` (or starts at `at`), decoded
// leniently; -1 at the text's edge.
int32_t decodeAt(std::string_view s, size_t at) {
  // The edge is -1 and not 0, because a NUL byte in the text decodes to 0.
  if (at >= s.size()) return -1;
  const unsigned char c = static_cast<unsigned char>(s[at]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (len == 1) return c;
  if (at + len > s.size()) return 0xFFFD;
  // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For "问" (E9 97 AE) the value goes 0x9, 0x257, 0x95EE.
  int32_t cp = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return cp;
}

int32_t decodeBefore(std::string_view s, size_t end) {
  if (end == 0) return -1;
  // Steps back over at most three continuation bytes, the most a UTF-8 code point has, so
  // malformed text cannot make the scan run on.
  size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return decodeAt(s, at);
}

// The Unicode character classes of the C.UTF-8 locale, opened once; glibc's
// alpha class there holds the letters and the decimal digits of every script.
locale_t utf8Locale() {
  // The static is initialised once even with several threads calling, and a failed newlocale is
  // remembered as null, which sends wordChar to its range table. The process locale is not
  // touched.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool wordChar(int32_t cp) {
  // The text's edge counts as no word character, so a word at the very start or end can still be
  // whole.
  if (cp < 0) return false;
  if (cp < 0x80) return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (locale_t loc = utf8Locale()) return ::iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
  // Without the locale: everything but the punctuation and space blocks.
  const bool punct = cp <= 0xBF || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
                     (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                     (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
                     (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
  return !punct;
}

}  // namespace

std::string replaceWord(std::string_view text, std::string_view word, std::string_view replacement) {
  // An empty word must return here: find would match it at the same position for ever and the loop
  // would not end.
  if (word.empty() || word == replacement) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(word, from);
    if (at == std::string_view::npos) break;
    const size_t end = at + word.size();
    out.append(text.substr(from, at - from));
    // Neighbours are read from the original text, not from out, so an earlier replacement cannot
    // affect this decision. In "request_user_inputs" the following "s" is a word character and the
    // match is copied unchanged.
    const bool whole = !wordChar(decodeBefore(text, at)) && !wordChar(decodeAt(text, end));
    out.append(whole ? replacement : word);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace pelmar::assistant
