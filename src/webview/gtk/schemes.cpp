/*
 * Builds the icon, the desktop entry and the default-handler list for a set of URL schemes, and
 * writes them below the user's data and config folders. RegisterSchemes checks every scheme first,
 * so a bad one stops it before any file is touched. It then writes the icon, the entry that points
 * to it, and last the list that names the entry. Each step returns its error at once and leaves
 * the earlier files in place; a later call compares them and goes on from there.
 */
#include "webview/gtk/schemes.h"

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/platform.h"

namespace pelmar::webview::gtk {

namespace {

namespace fs = std::filesystem;

// An XDG base folder: the variable when it names an absolute path, else
// <home>/<fallback>.
fs::path baseDir(const char* var, const char* fallback) {
  // A relative value counts as unset, otherwise the files would land below whatever folder the
  // program was started in.
  std::string v = base::Getenv(var);
  if (!v.empty() && v[0] == '/') return v;
  return fs::path(platform::HomeDir()) / fallback;
}

// A value of a desktop entry's string keys: no line breaks, backslashes doubled.
std::string entryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The program as the first word of Exec: quoted, with ", `, $ and \ escaped
// inside the quotes and % doubled (the desktop entry rules).
std::string execWord(std::string_view program) {
  std::string q = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  // Two layers of escaping, in this order: first the quoting of Exec, then the string rule for any
  // entry value, which doubles the backslashes just added. A $ becomes \$ and then \\$; a
  // backslash ends up as four.
  return entryValue(q);
}

// A file that cannot be read counts as changed, so a missing one is created along with its
// folders. When the text is equal the mode is left alone too.
base::Status writeIfChanged(const fs::path& path, const std::string& text, unsigned mode) {
  auto old = base::ReadFile(path);
  if (old.ok() && *old == text) return base::Ok();
  PELMAR_TRY(base::MkdirAll(path.parent_path(), 0755));
  return base::WriteFileAtomic(path, text, mode);
}

// mimeapps.list with each scheme's default handler set to entry, every other
// line kept as it was.
std::string withDefaults(const std::string& old, const std::string& entry, const std::vector<std::string>& schemes) {
  std::vector<std::string> lines = old.empty() ? std::vector<std::string>() : base::Split(old, "\n");
  // A final line break leaves an empty last piece after the split. It is dropped here because the
  // return adds that line break again; otherwise the file would grow by a line on each pass.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  auto ours = [&](const std::string& line) {
    for (const std::string& s : schemes)
      if (base::HasPrefix(line, "x-scheme-handler/" + s + "=")) return true;
    return false;
  };
  std::vector<std::string> out;
  bool inDefaults = false, placed = false;
  auto place = [&] {
    for (const std::string& s : schemes) out.push_back("x-scheme-handler/" + s + "=" + entry);
    placed = true;
  };
  for (const std::string& line : lines) {
    std::string t = base::TrimSpace(line);
    if (!t.empty() && t[0] == '[') {
      // A new header ends the previous section, so the handlers go in just before it. placed keeps
      // a second [Default Applications] section from getting them again, while old lines for these
      // schemes are still removed there.
      if (inDefaults && !placed) place();
      inDefaults = t == "[Default Applications]";
      out.push_back(line);
      continue;
    }
    // Only lines in the defaults section are dropped; the same key under [Added Associations]
    // stays.
    if (inDefaults && ours(t)) continue;
    out.push_back(line);
  }
  if (inDefaults && !placed) place();
  if (!placed) {
    if (!out.empty() && !out.back().empty()) out.push_back("");
    out.push_back("[Default Applications]");
    place();
  }
  return base::Join(out, "\n") + "\n";
}

}  // namespace

std::string EntryName(const std::string& appID) { return appID + ".desktop"; }

base::Status RegisterSchemes(const Registration& r) {
  if (r.schemes.empty()) return base::Ok();
  // These characters have a meaning in the files written below: a ; would split the MimeType list,
  // and a = or line break would change a line of mimeapps.list.
  for (const std::string& s : r.schemes)
    if (s.empty() || s.find_first_of("=;\n\r[]/ ") != std::string::npos) return base::Invalid("bad URL scheme: " + s);
  const fs::path data = baseDir("XDG_DATA_HOME", ".local/share");
  const fs::path icon = data / "icons" / (r.appID + ".png");
  if (!r.icon.empty()) PELMAR_TRY(writeIfChanged(icon, r.icon, 0644));

  std::string mime;
  for (const std::string& s : r.schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + entryValue(r.name) +
                      "\nExec=" + execWord(r.program) + " %u\n" +
                      (r.icon.empty() ? "" : "Icon=" + entryValue(icon.string()) + "\n") +
                      "Terminal=false\nStartupWMClass=" + entryValue(r.appID) + "\nMimeType=" + mime + "\n";
  PELMAR_TRY(writeIfChanged(data / "applications" / EntryName(r.appID), entry, 0644));

  const fs::path list = baseDir("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
  auto old = base::ReadFile(list);
  // Only a missing list may count as empty. Going on after another read error would replace the
  // user's other defaults with a file that holds just these schemes.
  if (!old.ok() && !base::Is(old.error(), base::Kind::kNotExist)) return old.error();
  return writeIfChanged(list, withDefaults(old.ok() ? *old : "", EntryName(r.appID), r.schemes), 0644);
}

}  // namespace pelmar::webview::gtk
