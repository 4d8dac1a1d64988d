#include "http/multipart.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace pelmar::http {
namespace {

// Room for one read block beside what must stay buffered (a part's head or a
// delimiter with its padding).
constexpr size_t kBlock = 256 * 1024;
// Spaces and tabs allowed after a boundary before its line break.
constexpr size_t kMaxPadding = 256;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Splits "type; a=b; c=\"d;e\"" into the type and its parameters (names
// lower-cased, quoted values unescaped).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return std::nullopt;
  }
};

MediaType parseMediaType(std::string_view s) {
  MediaType m;
  size_t i = s.find(';');
  m.type = base::ToLower(base::TrimSpace(s.substr(0, i)));
  while (i != std::string_view::npos && i < s.size()) {
    ++i;  // past ";"
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t eq = i;
    while (eq < s.size() && s[eq] != '=' && s[eq] != ';') ++eq;
    std::string key = base::ToLower(base::TrimSpace(s.substr(i, eq - i)));
    std::string value;
    i = eq;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i];
        }
        if (i < s.size()) ++i;  // the closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        size_t end = s.find(';', i);
        value = std::string(base::TrimSpace(s.substr(i, end == std::string_view::npos ? s.size() - i : end - i)));
        i = end;
      }
    }
    if (!key.empty()) m.params.emplace_back(std::move(key), std::move(value));
  }
  return m;
}

base::Error malformed(std::string_view what) { return base::Invalid("multipart: " + std::string(what)); }

}  // namespace

base::Result<std::string> MultipartBoundary(std::string_view contentType) {
  MediaType m = parseMediaType(contentType);
  if (m.type != "multipart/form-data") return malformed("the body is not multipart/form-data");
  std::optional<std::string> b = m.param("boundary");
  if (!b || b->empty() || b->size() > 70) return malformed("no boundary");
  return *b;
}

MultipartReader::MultipartReader(base::Reader& body, std::string boundary, MultipartLimits limits)
    : body_(body),
      delimiter_("\r\n--" + boundary),
      limits_(limits),
      buf_(kBlock + std::max(limits.maxHeadBytes, delimiter_.size() + kMaxPadding + 4) + 4) {
  // The first delimiter may open the body without a line break before it:
  // read the body as if it had one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

base::Status MultipartReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return malformed("part header too large");
  PELMAR_ASSIGN(size_t n, body_.Read(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) eof_ = true;
  end_ += n;
  return base::Ok();
}

// A delimiter is the boundary line after a line break, followed by "--" (the
// last) or by optional spaces and a line break; the same text followed by
// anything else is content.
MultipartReader::Scan MultipartReader::scan() const {
  std::string_view v = buffered();
  size_t from = 0;
  for (;;) {
    const void* hit =
        from < v.size() ? ::memmem(v.data() + from, v.size() - from, delimiter_.data(), delimiter_.size()) : nullptr;
    if (!hit) {
      // A delimiter may begin in the last bytes: they wait for more.
      const size_t keep = std::min(v.size(), delimiter_.size() - 1);
      return {v.size() - keep, Edge::kMore, 0};
    }
    const size_t i = static_cast<const char*>(hit) - v.data();
    const size_t k = i + delimiter_.size();
    if (k + 2 > v.size()) return {i, Edge::kMore, 0};
    if (v[k] == '-' && v[k + 1] == '-') return {i, Edge::kFinal, k + 2 - i};
    size_t j = k;
    while (j < v.size() && j - k <= kMaxPadding && isSpace(v[j])) ++j;
    if (j - k <= kMaxPadding) {
      if (j + 2 > v.size()) return {i, Edge::kMore, 0};
      if (v[j] == '\r' && v[j + 1] == '\n') return {i, Edge::kNext, j + 2 - i};
    }
    from = i + 1;  // the boundary's text inside the content
  }
}

base::Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (state_ != State::kContent || n == 0) return size_t{0};
  for (;;) {
    Scan sc{known_, Edge::kMore, 0};
    if (known_ == 0) sc = scan();
    if (sc.content > 0) {
      const size_t c = std::min(n, sc.content);
      std::memcpy(out, buf_.data() + pos_, c);
      pos_ += c;
      known_ = sc.content - c;
      return c;
    }
    if (sc.edge != Edge::kMore) {
      pos_ += sc.delimiter;
      state_ = sc.edge == Edge::kNext ? State::kHead : State::kDone;
      return size_t{0};
    }
    if (eof_) return malformed("the body ends inside a part");
    PELMAR_TRY(fill());
  }
}

base::Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  char skip[16384];
  while (state_ == State::kContent) PELMAR_TRY(Read(skip, sizeof skip));
  if (state_ == State::kDone) return std::optional<MultipartPart>();
  if (++parts_ > limits_.maxParts) return base::Error(base::Kind::kTooLarge, "multipart: too many parts");

  // The head: header lines, then a blank line (right away when there are none).
  size_t headEnd = 0, bodyStart = 0;
  for (;;) {
    std::string_view v = buffered();
    if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
      bodyStart = 2;
      break;
    }
    if (size_t i = v.find("\r\n\r\n"); i != std::string_view::npos && i + 4 <= limits_.maxHeadBytes) {
      headEnd = i + 2;
      bodyStart = i + 4;
      break;
    }
    if (v.size() >= limits_.maxHeadBytes) return base::Error(base::Kind::kTooLarge, "multipart: part header too large");
    if (eof_) return malformed("the body ends inside a part's header");
    PELMAR_TRY(fill());
  }

  MultipartPart part;
  std::string_view head(buf_.data() + pos_, headEnd);
  std::vector<std::pair<std::string, std::string>> fields;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (!line.empty() && isSpace(line[0]) && !fields.empty()) {  // a folded line goes on the field before
      fields.back().second += " " + std::string(base::TrimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("malformed part header");
    fields.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                        std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  for (const auto& [k, v] : fields) part.header.Add(k, v);
  pos_ += bodyStart;
  known_ = 0;
  state_ = State::kContent;

  MediaType d = parseMediaType(part.header.Get("Content-Disposition"));
  if (d.type == "form-data") {
    part.name = d.param("name").value_or("");
    if (auto f = d.param("filename")) {
      part.filename = *f;
      part.hasFilename = true;
    }
  }
  return std::optional<MultipartPart>(std::move(part));
}

}  // namespace pelmar::http
