// Record references: "@<table>:<id>" with an optional "#<n>" (the record's
// n-th file, from 1) written into a chat message. Resolve describes one for
// the message editor's chips (the route refs/resolve); ResolveBlock turns the
// references of a message into the "<references>" text block given to the
// engine, with the image files to attach.
//
// Records are read through a Project, the open project's view of its
// declared tables; nothing is kept between calls. The functions take no lock
// of their own and may run on any thread as far as the Project allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::refs {

// Per message at most this many references; per refs/resolve call at most
// kMaxResolve; per block at most kMaxImages images.
inline constexpr size_t kMaxPerMessage = 20;
inline constexpr size_t kMaxResolve = 50;
inline constexpr size_t kMaxImages = 8;

// A declared table.
struct Table {
  std::string key;
  std::string name;           // the declared name; may be empty
  boost::json::value schema;  // the declared JSON schema, as written
};

// What references read of the open project.
class Project {
 public:
  virtual ~Project() = default;
  // The declared table of the key, or none.
  virtual std::optional<Table> FindTable(std::string_view key) const = 0;
  // The record as a row (its fields, id, created_at, updated_at); none when
  // there is no such record; a read failure is an error.
  virtual base::Result<std::optional<boost::json::object>> Get(const base::Context& ctx, const std::string& key,
                                                               const std::string& id) const = 0;
  // The project folder.
  virtual std::string Dir() const = 0;
  // The project's local files folder, or empty when it has none.
  virtual std::string LocalFilesDir() const = 0;
  // The project's work folder on disk, or empty when it has none.
  virtual std::string WorkDir() const = 0;
};

// A parsed reference.
struct Ref {
  std::string text;  // the whole match, "@" included
  std::string table;
  std::string id;
  int64_t n = 0;  // 0: the record as a whole
};

// The first reference in text, or none.
std::optional<Ref> Parse(std::string_view text);
// The distinct references of text in order of first appearance, out of at
// most max matches.
std::vector<Ref> FindAll(std::string_view text, size_t max = kMaxPerMessage);

// One file of a record.
struct File {
  std::string url;
  std::string mime;
  std::string name;
};

// One resolved reference.
struct Info {
  std::string ref;
  std::string table;
  std::string table_name;
  std::string id;
  int64_t n = 0;
  std::string title;
  std::string mime;
  std::string file;
  std::string thumb;
  bool missing = false;
  boost::json::object row;  // not shown
  std::vector<File> files;  // not shown; just the chosen one when n is given
};

// The JSON form: ref, table, table_name, id, n (left out when 0), title,
// then mime, file, thumb and missing, each left out when empty or false.
boost::json::object ToJSON(const Info& info);

Info Resolve(const base::Context& ctx, const Project& p, std::string_view text);
// {"list": [...]} for at most kMaxResolve references, in their order.
boost::json::object ResolveList(const base::Context& ctx, const Project& p, const std::vector<std::string>& refs);

// The references block of a message and the image files to attach.
struct Block {
  std::string text;                 // empty when the message names no reference
  std::vector<std::string> images;  // absolute paths, at most kMaxImages
};
// Only the project's own files are attached: local files ("local:<name>")
// and files inside the work folder; a path a record names elsewhere is shown
// in the text but never read.
Block ResolveBlock(const base::Context& ctx, const Project& p, std::string_view message);

}  // namespace pelmar::refs
