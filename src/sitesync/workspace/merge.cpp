#include "sitesync/workspace/merge.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace pelmar::sitesync::workspace {

namespace {

using Chunk = std::pair<size_t, size_t>;  // [begin, end) of one list

bool sameLines(const std::vector<std::string_view>& x, Chunk cx, const std::vector<std::string_view>& y, Chunk cy) {
  if (cx.second - cx.first != cy.second - cy.first) return false;
  for (size_t i = 0; i < cx.second - cx.first; ++i)
    if (x[cx.first + i] != y[cy.first + i]) return false;
  return true;
}

// The LCS table of the middles a[pre, pre+n) and b[pre, pre+m), one bit a
// cell (Hyyro's bit-parallel rows), and the walk over it. L(j, k), the LCS
// length of a's middle from j and b's middle from k, is read from row n-j,
// which covers the reversed sequences: a zero bit t says that taking one more
// line of reversed b (b's line m-1-t) lengthens the LCS by one, so L(j, k) is
// the number of zero bits below m-k. The walk reads each row it needs as it
// goes, which keeps it linear in practice.
void matchMiddle(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, size_t pre, size_t n,
                 size_t m, LineMatch& out) {
  // Lines compared as small integers: equal text, equal id.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(n + m);
  std::vector<uint32_t> ia(n), ib(m);
  for (size_t k = 0; k < m; ++k) ib[k] = ids.try_emplace(b[pre + k], static_cast<uint32_t>(ids.size())).first->second;
  const uint32_t inB = static_cast<uint32_t>(ids.size());  // ids below this occur in b
  for (size_t j = 0; j < n; ++j) ia[j] = ids.try_emplace(a[pre + j], static_cast<uint32_t>(ids.size())).first->second;

  const size_t W = (m + 63) / 64;
  // Masks of b's lines by id: bit t set where reversed b holds that line.
  std::vector<uint64_t> masks(size_t{inB} * W, 0);
  for (size_t t = 0; t < m; ++t) {
    const uint32_t id = ib[m - 1 - t];
    masks[id * W + t / 64] |= uint64_t{1} << (t % 64);
  }
  std::vector<uint64_t> rows((n + 1) * W, ~uint64_t{0});
  for (size_t i = 1; i <= n; ++i) {
    const uint64_t* prev = &rows[(i - 1) * W];
    uint64_t* row = &rows[i * W];
    const uint32_t id = ia[n - i];
    if (id >= inB) {
      std::copy(prev, prev + W, row);
      continue;
    }
    const uint64_t* mask = &masks[id * W];
    unsigned char carry = 0;
    for (size_t w = 0; w < W; ++w) {
      const uint64_t v = prev[w], u = v & mask[w];
      const uint64_t sum = v + u + carry;
      carry = (sum < v || (carry && sum == v)) ? 1 : 0;
      row[w] = sum | (v & ~mask[w]);
    }
  }
  // L(j, k): zero bits of row n-j below m-k.
  auto lcs = [&](size_t j, size_t k) -> size_t {
    const uint64_t* row = &rows[(n - j) * W];
    const size_t t = m - k;
    size_t c = 0;
    for (size_t w = 0; w < t / 64; ++w) c += static_cast<size_t>(__builtin_popcountll(~row[w]));
    if (t % 64) c += static_cast<size_t>(__builtin_popcountll(~row[t / 64] & ((uint64_t{1} << (t % 64)) - 1)));
    return c;
  };
  size_t j = 0, k = 0;
  while (j < n && k < m) {
    if (ia[j] == ib[k]) {
      out.emplace_back(pre + j, pre + k);
      ++j, ++k;
    } else if (lcs(j, k + 1) > lcs(j + 1, k)) {
      ++k;
    } else {
      ++j;  // on a tie a's line is passed over first
    }
  }
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  out.push_back(text.substr(start));
  return out;
}

LineMatch lcsMatch(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  LineMatch out;
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) {
    out.emplace_back(pre, pre);
    ++pre;
  }
  size_t ea = a.size(), eb = b.size();
  LineMatch suffix;
  while (ea > pre && eb > pre && a[ea - 1] == b[eb - 1]) {
    suffix.emplace_back(ea - 1, eb - 1);
    --ea, --eb;
  }
  const size_t n = ea - pre, m = eb - pre;
  if (n > 0 && m > 0 && n <= kMaxMatchCells / m) matchMiddle(a, b, pre, n, m, out);
  // Past the cap the middle stays unmatched: the merge takes it as one chunk.
  out.insert(out.end(), suffix.rbegin(), suffix.rend());
  return out;
}

MergeResult Merge3(std::string_view base, std::string_view local, std::string_view remote) {
  const auto B = splitLines(base), Lc = splitLines(local), R = splitLines(remote);
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> toLocal(B.size(), kNone), toRemote(B.size(), kNone);
  for (auto [i, j] : lcsMatch(B, Lc)) toLocal[i] = j;
  for (auto [i, j] : lcsMatch(B, R)) toRemote[i] = j;

  MergeResult res;
  std::vector<std::string_view> out;
  out.reserve(std::max({B.size(), Lc.size(), R.size()}));
  auto emit = [&](const std::vector<std::string_view>& v, Chunk c) {
    out.insert(out.end(), v.begin() + static_cast<ptrdiff_t>(c.first), v.begin() + static_cast<ptrdiff_t>(c.second));
  };
  auto decide = [&](Chunk cb, Chunk cl, Chunk cr) {
    if (sameLines(Lc, cl, B, cb)) {
      emit(R, cr);
    } else if (sameLines(R, cr, B, cb)) {
      emit(Lc, cl);
    } else if (sameLines(Lc, cl, R, cr)) {
      emit(Lc, cl);
    } else {
      out.push_back("<<<<<<< local");
      emit(Lc, cl);
      out.push_back("=======");
      emit(R, cr);
      out.push_back(">>>>>>> remote");
      res.clean = false;
    }
  };
  size_t pb = 0, pl = 0, pr = 0;
  for (size_t i = 0; i < B.size(); ++i) {
    if (toLocal[i] == kNone || toRemote[i] == kNone) continue;
    decide({pb, i}, {pl, toLocal[i]}, {pr, toRemote[i]});
    out.push_back(B[i]);
    pb = i + 1, pl = toLocal[i] + 1, pr = toRemote[i] + 1;
  }
  decide({pb, B.size()}, {pl, Lc.size()}, {pr, R.size()});

  size_t total = out.empty() ? 0 : out.size() - 1;
  for (std::string_view l : out) total += l.size();
  res.text.reserve(total);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) res.text += '\n';
    res.text += out[i];
  }
  return res;
}

std::vector<ConflictBlock> parseConflictBlocks(const std::vector<std::string_view>& lines) {
  std::vector<ConflictBlock> out;
  bool open = false, haveSep = false;
  size_t start = 0, sep = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.substr(0, 8) == "<<<<<<< ") {
      open = true, haveSep = false, start = i;
    } else if (l == "=======") {
      if (open && !haveSep) haveSep = true, sep = i;
    } else if (l.substr(0, 8) == ">>>>>>> ") {
      if (open && haveSep) {
        out.push_back({start, sep, i});
        open = haveSep = false;
      }
    }
  }
  return out;
}

bool HasConflictMarkers(std::string_view text) {
  // Cheap refusal first: most files hold no opening marker at all.
  if (text.find("<<<<<<< ") == std::string_view::npos) return false;
  return !parseConflictBlocks(splitLines(text)).empty();
}

}  // namespace pelmar::sitesync::workspace
