#include "sitesync/workspace/udiff.h"

#include <cstdint>
#include <unordered_map>

#include "base/format.h"

namespace pelmar::sitesync::workspace {

namespace {

constexpr size_t kContext = 3;

class Myers {
 public:
  Myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, LineEdits& out)
      : a_(a), b_(b), out_(out), fwd_(2 * (a.size() + b.size()) + 3), bwd_(fwd_.size()) {}

  void run(int64_t aLo, int64_t aHi, int64_t bLo, int64_t bHi) {
    while (aLo < aHi && bLo < bHi && a_[aLo] == b_[bLo]) ++aLo, ++bLo;
    while (aLo < aHi && bLo < bHi && a_[aHi - 1] == b_[bHi - 1]) --aHi, --bHi;
    if (aLo == aHi) {
      for (int64_t j = bLo; j < bHi; ++j) out_.inserted[j] = true;
      return;
    }
    if (bLo == bHi) {
      for (int64_t i = aLo; i < aHi; ++i) out_.deleted[i] = true;
      return;
    }
    int64_t x, y, u, v;
    middleSnake(aLo, aHi, bLo, bHi, x, y, u, v);
    if ((x == aLo && y == bLo && u == aLo && v == bLo) || (x == aHi && y == bHi)) {
      // A split that would not shrink the box (never seen): settle it whole.
      for (int64_t i = aLo; i < aHi; ++i) out_.deleted[i] = true;
      for (int64_t j = bLo; j < bHi; ++j) out_.inserted[j] = true;
      return;
    }
    run(aLo, x, bLo, y);
    run(u, aHi, v, bHi);
  }

 private:
  // The middle snake of the box: the diagonal run (x, y) -> (u, v) that a
  // shortest edit script passes through halfway.
  void middleSnake(int64_t aLo, int64_t aHi, int64_t bLo, int64_t bHi, int64_t& x0, int64_t& y0, int64_t& u0,
                   int64_t& v0) {
    const int64_t N = aHi - aLo, M = bHi - bLo, delta = N - M;
    const bool odd = (delta & 1) != 0;
    const int64_t off = M + 1;  // diagonals k = x - y run from -M to N
    const int64_t maxD = (N + M + 1) / 2;
    auto F = [&](int64_t k) -> int64_t& { return fwd_[static_cast<size_t>(k + off)]; };
    auto B = [&](int64_t k) -> int64_t& { return bwd_[static_cast<size_t>(k + off)]; };
    // bwd holds reach in the reversed box: x' = N - x on diagonal k' = delta - k.
    F(1) = 0;
    B(1) = 0;
    for (int64_t d = 0; d <= maxD; ++d) {
      for (int64_t k = -d; k <= d; k += 2) {
        if (k < -M || k > N) continue;
        // Down from k+1 or right from k-1, never from a diagonal outside the box.
        const bool down = (k == -d || k == -M) ? true : (k == d || k == N) ? false : F(k - 1) < F(k + 1);
        int64_t x = down ? F(k + 1) : F(k - 1) + 1;
        int64_t y = x - k;
        const int64_t sx = x, sy = y;
        while (x < N && y < M && a_[aLo + x] == b_[bLo + y]) ++x, ++y;
        F(k) = x;
        const int64_t kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && kb >= -M && kb <= N && x + B(kb) >= N) {
          x0 = aLo + sx, y0 = bLo + sy, u0 = aLo + x, v0 = bLo + y;
          return;
        }
      }
      for (int64_t k = -d; k <= d; k += 2) {
        if (k < -M || k > N) continue;
        const bool down = (k == -d || k == -M) ? true : (k == d || k == N) ? false : B(k - 1) < B(k + 1);
        int64_t x = down ? B(k + 1) : B(k - 1) + 1;
        int64_t y = x - k;
        const int64_t sx = x, sy = y;
        while (x < N && y < M && a_[aHi - 1 - x] == b_[bHi - 1 - y]) ++x, ++y;
        B(k) = x;
        const int64_t kf = delta - k;
        if (!odd && kf >= -d && kf <= d && kf >= -M && kf <= N && x + F(kf) >= N) {
          x0 = aHi - x, y0 = bHi - y, u0 = aHi - sx, v0 = bHi - sy;
          return;
        }
      }
    }
    // Not reached for a box whose corners differ; split it anyway.
    x0 = u0 = aLo + N / 2;
    y0 = v0 = bLo + M / 2;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  LineEdits& out_;
  std::vector<int64_t> fwd_, bwd_;
};

// A range of a hunk header: "start,count", or one number.
std::string range(size_t start, size_t count) {
  if (count > 1) return base::Format("%d,%d", start, count);
  if (count == 0 && start == 1) return "0,0";
  return std::to_string(start);
}

}  // namespace

std::vector<std::string_view> linesWithEnds(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

LineEdits diffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(a.size() + b.size());
  std::vector<uint32_t> ia(a.size()), ib(b.size());
  for (size_t i = 0; i < a.size(); ++i) ia[i] = ids.try_emplace(a[i], static_cast<uint32_t>(ids.size())).first->second;
  for (size_t j = 0; j < b.size(); ++j) ib[j] = ids.try_emplace(b[j], static_cast<uint32_t>(ids.size())).first->second;
  LineEdits e{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  Myers(ia, ib, e).run(0, static_cast<int64_t>(a.size()), 0, static_cast<int64_t>(b.size()));
  return e;
}

std::string UnifiedDiff(std::string_view a, std::string_view b, std::string_view fromLabel, std::string_view toLabel) {
  if (a == b) return "";
  const auto A = linesWithEnds(a), B = linesWithEnds(b);
  const LineEdits e = diffLines(A, B);
  // The edit script: ' ' both, '-' only in a, '+' only in b; with each op's
  // line in a and in b.
  struct Op {
    char kind;
    size_t i, j;
  };
  std::vector<Op> ops;
  ops.reserve(A.size() + B.size());
  for (size_t i = 0, j = 0; i < A.size() || j < B.size();) {
    if (i < A.size() && e.deleted[i]) {
      ops.push_back({'-', i++, j});
    } else if (j < B.size() && e.inserted[j]) {
      ops.push_back({'+', i, j++});
    } else {
      ops.push_back({' ', i++, j++});
    }
  }
  std::string out;
  out += "--- ";
  out += fromLabel;
  out += "\n+++ ";
  out += toLabel;
  out += "\n";
  auto line = [&](char kind, std::string_view l) {
    out += kind;
    out += l;
    if (l.empty() || l.back() != '\n') out += "\n\\ No newline at end of file\n";
  };
  for (size_t at = 0; at < ops.size();) {
    while (at < ops.size() && ops[at].kind == ' ') ++at;
    if (at == ops.size()) break;
    // One hunk: changes whose gaps are at most twice the context.
    size_t last = at;
    for (size_t k = at; k < ops.size(); ++k) {
      if (ops[k].kind == ' ') continue;
      if (k - last - 1 > 2 * kContext && k != at) break;
      last = k;
    }
    const size_t from = at >= kContext ? at - kContext : 0;
    const size_t to = std::min(ops.size(), last + 1 + kContext);
    size_t oldCount = 0, newCount = 0;
    for (size_t k = from; k < to; ++k) {
      oldCount += ops[k].kind != '+';
      newCount += ops[k].kind != '-';
    }
    out += "@@ -" + range(ops[from].i + 1, oldCount) + " +" + range(ops[from].j + 1, newCount) + " @@\n";
    for (size_t k = from; k < to; ++k) line(ops[k].kind, ops[k].kind == '+' ? B[ops[k].j] : A[ops[k].i]);
    at = to;
  }
  return out;
}

}  // namespace pelmar::sitesync::workspace
