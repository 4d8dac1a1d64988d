/*
 * Checks the bundle code from two sides: archives made by Writer are read back, and archives
 * assembled block by block stand for input that Writer does not produce. Both kinds live in a
 * string that over() turns into a Source, which Reader::Open pulls from. After that a test follows
 * the order real use needs: ReadManifest takes the first entry, Next moves to an entry, then Read
 * or ReadRows takes its data. The name and mode rules (PlaceOf, StoredMode, FromHost and the
 * stored-name checks) need no archive and are driven by tables of cases.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::bundle {
namespace {

// --- Hand-made archives, for what our writer never writes ---------------------------

// One ustar header block; type '0' file, '1' hard link, '2' symlink, '3' char
// device, 'x' pax extended header.
std::string header(const std::string& name, char type, uint64_t size, unsigned mode = 0644,
                   const std::string& link = "") {
  // Fields not filled in below stay NUL, which ustar reads as empty.
  std::string h(512, '\0');
  // A value longer than its field is cut without notice, so a name over 100 bytes would arrive
  // shortened.
  auto put = [&](size_t at, size_t len, const std::string& v) {
    std::memcpy(&h[at], v.data(), std::min(len, v.size()));
  };
  // Writes len - 1 zero-padded digits and leaves the last byte of the field NUL as terminator:
  // size 18 in the 12-byte size field becomes "00000000022".
  auto octal = [&](size_t at, size_t len, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    put(at, len - 1, buf);
  };
  put(0, 100, name);
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  h[156] = type;
  put(157, 100, link);
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  // The checksum is taken with its own field counted as eight spaces, so this comes after all
  // other fields are set; a field changed later would make the header invalid.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  // Seven bytes are the six digits and the NUL; the eighth stays the space set above, which is the
  // layout tar readers expect.
  std::memcpy(&h[148], buf, 7);
  return h;
}

// Tar data fills whole 512-byte blocks: 18 bytes grow to 512, 512 stay 512, and empty data adds no
// block.
std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string file(const std::string& name, const std::string& data, unsigned mode = 0644) {
  return header(name, '0', data.size(), mode) + padded(data);
}

// A pax record opens with its own total length, and that number counts its own digits. For
// path=tables/t.jsonl the body is 21 bytes; the search starts at 22, finds that two digits make
// 23, and stops at 23.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) len++;
  return std::to_string(len) + body;
}

// Two zero blocks mark the end of a tar archive.
std::string end() { return std::string(1024, '\0'); }

// The closure refers to bytes without copying them. The position sits behind a shared_ptr, so
// copies of the closure go on from the same place. Once everything is handed out k is 0, which the
// reader takes as the end of input.
Source over(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min(n, bytes.size() - *at);
    std::memcpy(buf, bytes.data() + *at, k);
    *at += k;
    return k;
  };
}

// On failure the test is marked as failed and null comes back, so callers assert on the pointer
// before using it.
std::unique_ptr<Reader> open(const std::string& bytes) {
  auto r = Reader::Open(over(bytes));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Leaves out created_at and from; the tests expect such a manifest to read all the same.
std::string manifest(const std::string& id = "local-0123456789ab", int version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"project_id\":\"" + id + "\",\"name\":\"Sales\"}";
}

// --- Writing, then reading back ---------------------------------------------------

TEST(Bundle, WrittenEntriesReadBackWithTheirModesTimesAndLongNames) {
  testkit::TempDir dir;
  const std::string src = dir / "run.sh";
  testkit::WriteFile(src, "#!/bin/sh\necho hi\n");
  ::chmod(src.c_str(), 0755);
  // The nanoseconds matter: a plain ustar time field holds whole seconds, so this value shows that
  // the fraction survives the round trip too.
  const timespec when{1700000000, 123456789};
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {when, when};
  ::utimensat(AT_FDCWD, src.c_str(), times, 0);

  std::string out;
  auto w = Writer::Open([&](std::string_view d) {
    out.append(d);
    return base::Ok();
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The empty fourth field has no key in the JSON expected below, and FromHost turns "box.local"
  // into "box".
  moveManifest m{1, "local-0123456789ab", "销售 Sales", "", "2026-01-02T03:04:05Z", FromHost("box.local")};
  ASSERT_TRUE((*w)->AddBytes("manifest.json", ManifestText(m), 0644, when).ok());
  // 165 bytes with the UTF-8 ending, more than the 100-byte name field of a ustar header holds.
  const std::string longName = "code/" + std::string(150, 'd') + "/文件.md";
  ASSERT_TRUE((*w)->AddBytes(longName, "text", 0644, when).ok());
  auto added = (*w)->AddFile("code/run.sh", src);
  ASSERT_TRUE(added.ok() && *added);
  // A file that is not there is no error: the result is ok but holds false, and the archive goes
  // on without an entry for it.
  auto missing = (*w)->AddFile("code/gone", dir / "gone");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  ASSERT_TRUE((*w)->Close().ok());

  EXPECT_EQ(ManifestText(m),
            "{\"version\":1,\"project_id\":\"local-0123456789ab\",\"name\":\"销售 Sales\","
            "\"created_at\":\"2026-01-02T03:04:05Z\",\"from\":\"box\"}");

  auto r = open(out);
  ASSERT_TRUE(r);
  // This consumes the manifest entry, so the first Next() below gives the long name.
  auto got = ReadManifest(*r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->name, "销售 Sales");
  EXPECT_EQ(got->from, "box");
  auto e = r->Next();
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->name, longName);
  e = r->Next();
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->name, "code/run.sh");
  EXPECT_TRUE((*e)->regular);
  EXPECT_EQ((*e)->mode, 0755u);
  // Ten bytes for the first line of the script and eight for the second, line feeds included.
  EXPECT_EQ((*e)->size, 18);
  EXPECT_EQ((*e)->mtime.tv_sec, when.tv_sec);
  EXPECT_EQ((*e)->mtime.tv_nsec, when.tv_nsec);
  char buf[64];
  auto n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "#!/bin/sh\necho hi\n");
  e = r->Next();
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());  // the missing file left no entry
}

// What other tar readers see: bsdtar lists our entries in order, the long
// UTF-8 name whole.
TEST(Bundle, BsdtarListsTheEntriesInOrder) {
  auto bsdtar = platform::LookPath("bsdtar");
  PELMAR_NEED_PART(bsdtar.ok() ? "" : "bsdtar (libarchive-tools) is not installed");
  testkit::TempDir dir;
  std::string out;
  auto w = Writer::Open([&](std::string_view d) {
    out.append(d);
    return base::Ok();
  });
  ASSERT_TRUE(w.ok());
  const std::string longName = "code/" + std::string(120, 'd') + "/说明.md";
  ASSERT_TRUE((*w)->AddBytes("manifest.json", manifest(), 0644, {1700000000, 5}).ok());
  ASSERT_TRUE((*w)->AddBytes("tables/t.jsonl", "{}\n", 0644, {1700000000, 5}).ok());
  ASSERT_TRUE((*w)->AddBytes(longName, "x", 0755, {1700000000, 5}).ok());
  ASSERT_TRUE((*w)->Close().ok());
  testkit::WriteFile(dir / "b.tar", out);
  auto run = platform::Run(base::Context::Background(), platform::RealLauncher(),
                           platform::Command(*bsdtar, {"-tf", dir / "b.tar"}));
  // When the process ran but failed, its error output is shown; when it could not be started, the
  // launcher's error is.
  ASSERT_TRUE(run.ok() && run->status.Success()) << (run.ok() ? run->err : run.error().Message());
  EXPECT_EQ(run->out, "manifest.json\ntables/t.jsonl\n" + longName + "\n");
}

// The first call of the sink succeeds and each later one fails, so the failure strikes in the
// middle of writing, after Open has already returned ok.
TEST(Bundle, TheSinksFirstFailureIsReturnedUnchanged) {
  int calls = 0;
  auto w = Writer::Open([&](std::string_view) -> base::Status {
    if (++calls > 1) return base::IOError("no space left on device");
    return base::Ok();
  });
  ASSERT_TRUE(w.ok());
  base::Status st = (*w)->AddBytes("manifest.json", "{}", 0644, {});
  // Which call meets the failure depends on how much is buffered before the sink is called, so the
  // test keeps adding 4 KiB entries until one fails, at most eight times.
  for (int i = 0; st.ok() && i < 8; i++) st = (*w)->AddBytes("tables/t.jsonl", std::string(4096, 'x'), 0644, {});
  // Whatever is still held back has to go out on Close, the last place where the failure can show.
  if (st.ok()) st = (*w)->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no space left on device");
}

TEST(Bundle, HostNames) {
  // The suffix counts at the very end of the name: "box.localdomain" contains ".local" but keeps
  // it, while ".local" alone leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"box.local", "box"}, {"box", "box"}, {".local", ""}, {"box.localdomain", "box.localdomain"}, {"", ""}};
  for (const auto& [host, want] : cases) EXPECT_EQ(FromHost(host), want) << host;
}

// --- The manifest --------------------------------------------------------------------

TEST(Bundle, ManifestMustComeFirstAndBeVersionOneWithAValidID) {
  // These two texts repeat the English wording in NotBundle and wrongFormat and have to change
  // together with it.
  const std::string notBundle = "Not an Pelmar project bundle";
  const std::string format = "The project bundle's format is wrong (different Pelmar versions? update both)";
  const std::string garbage(4096, 'z');
  // The cases split by where reading stops. If the first entry is not manifest.json, the input is
  // no bundle; if it is, but its content does not decode or breaks a rule, the format is wrong.
  // "abc" is one character short of the minimum, and "ab/../cd" has characters an ID may not
  // contain.
  const struct {
    const char* what;
    std::string bytes;
    std::string want;  // error text; empty when it reads
  } cases[] = {
      {"manifest first", file("manifest.json", manifest()) + end(), ""},
      {"manifest after code", file("code/a", "x") + file("manifest.json", manifest()) + end(), notBundle},
      {"empty archive", end(), notBundle},
      {"not an archive", garbage, notBundle},
      {"version 2", file("manifest.json", manifest("local-0123456789ab", 2)) + end(), format},
      {"three-character id", file("manifest.json", manifest("abc")) + end(), format},
      {"id with a slash", file("manifest.json", manifest("ab/../cd")) + end(), format},
      {"not JSON", file("manifest.json", "{version") + end(), format},
  };
  // The messages exist in Chinese and English; the locale is fixed first so that the comparison
  // with the English texts holds.
  i18n::SetLocale([] { return std::string("en"); });
  for (const auto& c : cases) {
    // Bytes that are no archive at all fail already when opened.
    auto r = Reader::Open(over(c.bytes));
    // An archive that does not open is mapped to NotBundle here, by the test, so one expected text
    // covers a failure in either step.
    auto m = r.ok() ? ReadManifest(**r) : base::Result<moveManifest>(NotBundle());
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << c.what << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok()) << c.what;
      EXPECT_EQ(m.error().Message(), c.want) << c.what;
    }
  }
}

// --- Entries ---------------------------------------------------------------------------

TEST(Bundle, EntryPlaces) {
  // Any lowercase hex digit would do here; what counts is the length, 64 for uploads and 32 for
  // files and assets.
  const std::string att(64, 'a');
  const std::string asset(32, 'b');
  // The path after the first slash is cleaned before it is judged. "code/a/../b" stays inside and
  // gives "b", but "code/../../x" becomes "../../x" and is refused. "code//abs" leaves "/abs", an
  // absolute path, and "/abs" has an empty top name that matches no part. The hooks case with
  // "/./" shows that the hooks check sees the cleaned path as well.
  const struct {
    std::string name;
    bool regular;
    std::optional<Part> part;  // none: passed over
    std::string rest;
  } cases[] = {
      {"code/src/a.ts", true, Part::kCode, "src/a.ts"},
      {"code/a/./b//c", true, Part::kCode, "a/b/c"},
      {"code/a/../b", true, Part::kCode, "b"},
      {"code/../../x", true, std::nullopt, ""},
      {"code/a/../../x", true, std::nullopt, ""},
      {"code//abs", true, std::nullopt, ""},
      {"/abs", true, std::nullopt, ""},
      {"code/", true, std::nullopt, ""},
      {"code/.", true, std::nullopt, ""},
      {"code/..", true, std::nullopt, ""},
      {"code/.git/HEAD", true, Part::kCode, ".git/HEAD"},
      {"code/.git/hooks/post-commit", true, std::nullopt, ""},
      {"code/.git/./hooks/pre-push", true, std::nullopt, ""},
      {"code/link", false, std::nullopt, ""},
      {"work/notes/a.txt", true, Part::kWork, "notes/a.txt"},
      {"files/" + asset + ".pdf", true, Part::kFiles, asset + ".pdf"},
      {"files/a/b", true, std::nullopt, ""},
      {"assets/" + asset + ".png", true, Part::kAssets, asset + ".png"},
      {"assets/" + asset + ".toolongext", true, std::nullopt, ""},
      {"assets/../" + asset, true, std::nullopt, ""},
      {"uploads/" + att + ".webp", true, Part::kUploads, att + ".webp"},
      {"uploads/" + att + ".exe", true, std::nullopt, ""},
      {"tables/orders.jsonl", true, Part::kTables, "orders"},
      {"tables/a/b.jsonl", true, std::nullopt, ""},
      {"tables/.jsonl", true, std::nullopt, ""},
      {"tables/orders.json", true, std::nullopt, ""},
      {"workspace/schedules.json", true, Part::kWorkspace, "schedules.json"},
      {"workspace/tasks.json", true, Part::kWorkspace, "tasks.json"},
      {"workspace/chats/c1.jsonl", true, Part::kWorkspace, "chats/c1.jsonl"},
      {"workspace/chats/sub/c1.jsonl", true, std::nullopt, ""},
      {"workspace/data.db", true, std::nullopt, ""},
      {"manifest.json", true, std::nullopt, ""},
      {"other/x", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // PlaceOf looks at the name and the regular flag alone, so size, mode and time can stay unset.
    Entry e;
    e.name = c.name;
    e.regular = c.regular;
    auto p = PlaceOf(e);
    if (!c.part) {
      EXPECT_FALSE(p.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->part, *c.part) << c.name;
    EXPECT_EQ(p->rest, c.rest) << c.name;
  }
}

TEST(Bundle, StoredModes) {
  // The owner's execute bit decides alone: 0700 gives 0755, while 0011, executable for group and
  // others but not for the owner, gives 0644. Set-user-ID, set-group-ID and sticky bits are
  // dropped, as in 04755 and 01777.
  const std::pair<uint32_t, uint32_t> cases[] = {{0644, 0644},  {0755, 0755}, {04755, 0755}, {02755, 0755},
                                                 {01777, 0755}, {0777, 0755}, {0666, 0644},  {0600, 0644},
                                                 {0700, 0755},  {0000, 0644}, {0011, 0644}};
  for (const auto& [in, want] : cases) EXPECT_EQ(StoredMode(in), want) << std::oct << in;
}

TEST(Bundle, LinksAndDevicesAreNotRegularFiles) {
  // The links and the device have size 0, so no data blocks follow their headers and the next
  // header comes at once.
  const std::string bytes = file("manifest.json", manifest()) + header("code/ln", '2', 0, 0777, "/etc/passwd") +
                            header("code/hard", '1', 0, 0644, "code/ln") + header("code/tty", '3', 0, 0666) +
                            file("code/suid", "x", 04755) + end();
  auto r = open(bytes);
  ASSERT_TRUE(r && ReadManifest(*r).ok());
  std::vector<std::string> taken;
  for (;;) {
    auto e = r->Next();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    if (!e->has_value()) break;
    // All names here would be fine under code/, so it is the regular flag that keeps the links and
    // the device out.
    if (PlaceOf(**e)) taken.push_back((*e)->name + " " + std::to_string(StoredMode((*e)->mode)));
  }
  // The mode is compared as decimal text on both sides; 04755 in the header has become 0755.
  EXPECT_EQ(taken, std::vector<std::string>{"code/suid " + std::to_string(0755)});
}

TEST(Bundle, APaxHeaderClaimingATerabyteEndsInAReadError) {
  // Pax records override the fields of the header that follows, so the size of 2^40 bytes wins
  // over the true small size that file() writes there.
  const std::string pax = paxRecord("size", "1099511627776") + paxRecord("path", "tables/t.jsonl");
  const std::string bytes = file("manifest.json", manifest()) + header("PaxHeaders/t", 'x', pax.size()) + padded(pax) +
                            file("tables/t.jsonl", "{\"id\":\"1\",\"body\":{}}\n") + end();
  auto r = open(bytes);
  ASSERT_TRUE(r && ReadManifest(*r).ok());
  auto e = r->Next();
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->size, int64_t{1} << 40);
  int rows = 0;
  base::Status st = ReadRows(*r, [&](moveRow&) {
    rows++;
    return base::Ok();
  });
  EXPECT_FALSE(st.ok());  // the archive ends long before the claimed size
}

// --- Table rows --------------------------------------------------------------------------

TEST(Bundle, RowsRoundTripAndBadLinesArePassedOver) {
  std::string text;
  // The body holds two kinds of line feed: an escaped one inside the title, which must survive,
  // and a raw one between tokens, which would split the row over two lines if AppendRow left it.
  AppendRow(text, moveRow{"r1", "{\"title\":\"a\\nb\",\n \"n\":1.5}", "2026-01-01T00:00:00Z", ""});
  // With no body the row is written with a JSON null, which comes back as the text "null".
  AppendRow(text, moveRow{"r2", "", "", ""});
  // This line and the next two must give no row and no error: broken JSON, an empty id, and an
  // empty line.
  text += "{not json\n";
  text += "{\"id\":\"\",\"body\":{}}\n";
  text += "\n";
  // The carriage return belongs to the line ending and is stripped before parsing.
  text += "{\"id\":\"r3\",\"body\":{\"x\":[1,2]},\"created_at\":\"c\",\"updated_at\":\"u\"}\r\n";
  text += "{\"id\":\"r4\",\"body\":{}}";  // no final line feed
  auto r = open(file("tables/t.jsonl", text) + end());
  ASSERT_TRUE(r);
  // ReadRows takes the data of the current entry, so the reader has to be moved onto the table
  // first.
  ASSERT_TRUE(r->Next().ok());
  std::vector<moveRow> rows;
  ASSERT_TRUE(ReadRows(*r, [&](moveRow& row) {
                rows.push_back(row);
                return base::Ok();
              }).ok());
  // Seven lines went in; the three bad ones are gone and the others keep their order.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "r1");
  // The raw line feed was stored as a space, and ParseRow writes the body anew in compact form, so
  // the space is gone as well.
  EXPECT_EQ(rows[0].body, "{\"title\":\"a\\nb\",\"n\":1.5}");
  EXPECT_EQ(rows[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(rows[1].body, "null");
  EXPECT_EQ(rows[2].id, "r3");
  EXPECT_EQ(rows[2].updated_at, "u");
  EXPECT_EQ(rows[3].id, "r4");
}

TEST(Bundle, ALineOver64MiBFailsTheTable) {
  std::string text = "{\"id\":\"ok\",\"body\":{}}\n{\"id\":\"big\",\"body\":\"";
  // 65 MiB of text in one line, just past the 64 MiB limit, with a short good row in front of it.
  text.append(65 << 20, 'x');
  text += "\"}\n";
  std::string bytes = file("tables/t.jsonl", text) + end();
  auto r = open(bytes);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Next().ok());
  std::vector<std::string> ids;
  base::Status st = ReadRows(*r, [&](moveRow& row) {
    ids.push_back(row.id);
    return base::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("64 MiB"), std::string::npos);
  // The row before the long line was already handed over when the failure came; ReadRows does not
  // take rows back.
  EXPECT_EQ(ids, std::vector<std::string>{"ok"});
}

TEST(Bundle, StoredFileNames) {
  const std::string h32(32, 'f');
  const std::string h64(64, '0');
  EXPECT_TRUE(IsAssetName(h32));
  EXPECT_TRUE(IsAssetName(h32 + ".abcdefgh"));
  // Eight characters are the longest extension of an asset name; this one has nine.
  EXPECT_FALSE(IsAssetName(h32 + ".abcdefghi"));
  EXPECT_FALSE(IsAssetName(h32 + "."));
  EXPECT_FALSE(IsAssetName(std::string(32, 'F')));
  EXPECT_TRUE(IsLocalName(h32 + ".abcdef"));
  // Local names stop at six characters, where asset names still allow eight.
  EXPECT_FALSE(IsLocalName(h32 + ".abcdefg"));
  EXPECT_FALSE(IsLocalName(h32 + ".PDF"));
  // Attachment names need 64 digits and one of a few fixed extensions, so "jpeg" fails where "jpg"
  // passes, and a bare hash is refused.
  EXPECT_TRUE(IsAttachmentName(h64 + ".jpg"));
  EXPECT_FALSE(IsAttachmentName(h64));
  EXPECT_FALSE(IsAttachmentName(h64 + ".jpeg"));
  EXPECT_FALSE(IsAttachmentName(std::string(63, '0') + ".png"));
}

}  // namespace
}  // namespace pelmar::bundle
