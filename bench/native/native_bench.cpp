// Built-in engine figures, run by hand:
//   build/bench/native/native_bench [folder]   (default: the system's temporary folder)
// Session/list over 1,000 stored sessions of 1 MiB each (the store reads
//    every file in full on every call).
// Load plus buildContext of one 100 MB session.
// LimitImage of a 3000 × 2000 PNG to the assistant's limits (1568 px,
//    786432 bytes), of an image already within them (a header read), and of a
//    1000 × 800 JPEG that must be re-encoded until it fits.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "base/context.h"
#include "bench/memory.h"
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/store.h"

namespace {

using namespace hoxel::native;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Assistant text goes into the message's Text field, while user and tool text becomes a content
// part. The fixed time keeps the entries the same from run to run.
entry textMsg(const std::string& role, std::string text, const std::string& id = "") {
  entry e;
  e.T = "msg";
  e.At = 1764144900000;
  e.ID = id;
  hoxel::llm::Message m;
  m.Role = role;
  if (role == "assistant") {
    m.Text = std::move(text);
    m.API = "anthropic";
  } else {
    m.Content.push_back(hoxel::llm::TextPart(std::move(text)));
  }
  e.Msg = std::move(m);
  return e;
}

entry metaEntry(const std::string& title = "") {
  entry e;
  e.T = "meta";
  e.At = 1764144900000;
  sessionMeta m;
  m.Cwd = "/home/user/project";
  m.Model = "work/claude-opus-4-6";
  m.Mode = "default";
  m.Created = e.At;
  m.Title = title;
  e.Meta = m;
  return e;
}

// About `bytes` of conversation: a prompt, then answers and tool results of `piece` bytes.
std::vector<entry> conversation(size_t bytes, size_t piece) {
  // The meta entry and the prompt come first and are not counted in the total.
  std::vector<entry> es{metaEntry(), textMsg("user", "please fix the build of the parser", "m-0")};
  std::mt19937 rng(7);
  std::string filler;
  // One filler is shared by all the messages, and the fixed seed makes it the same in each run.
  for (size_t i = 0; i < piece; ++i) filler += static_cast<char>('a' + rng() % 26);
  size_t total = 0;
  // Even steps are answers and odd ones tool results, each with its own call id. Every step counts
  // its text plus 80 bytes for the fields around it. For 1 MiB in 16 KiB pieces that is 16464 a
  // step, so 64 steps and 66 entries in all.
  for (int i = 0; total < bytes; ++i) {
    entry e = textMsg(i % 2 ? "tool" : "assistant", filler);
    if (i % 2) e.Msg->CallID = "call_" + std::to_string(i);
    total += filler.size() + 80;
    es.push_back(std::move(e));
  }
  return es;
}

// Draws a fixed pattern without random numbers: red grows with x, green with y, blue is the XOR of
// both, and alpha is opaque. The size is widened before multiplying, so large dimensions do not
// overflow int.
std::string noisePNG(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    const size_t p = i / 4, x = p % w, y = p / w;
    px[i] = static_cast<uint8_t>(x * 255 / w);
    px[i + 1] = static_cast<uint8_t>(y * 255 / h);
    px[i + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    px[i + 3] = 255;
  }
  std::string out;
  // The encoder takes a plain function pointer, so the lambda captures nothing and gets the string
  // through the context argument. It appends because output may arrive in several pieces.
  stbi_write_png_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append((char*)d, n); }, &out, w, h,
                         4, px.data(), w * 4);
  return out;
}

// Random pixels at quality 95 compress badly, which gives a large file and makes the byte limit
// hard to reach.
std::string noiseJPEG(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(3);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  std::string out;
  stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append((char*)d, n); }, &out, w, h,
                         3, px.data(), 95);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "native-bench";
  // Clears only the native-bench subfolder, not the folder given. Sessions left by an interrupted
  // run would otherwise be listed and counted too.
  fs::remove_all(root);

  // Session/list with 1,000 sessions of 1 MiB.
  {
    Store st(root.string());
    // Built once before the clock starts, so the write figure covers storing and not generating
    // the text.
    const std::vector<entry> conv = conversation(size_t{1} << 20, 16 << 10);
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      if (!st.append("s" + std::to_string(i), conv).ok()) return std::fprintf(stderr, "append failed\n"), 1;
    std::printf("wrote 1000 sessions of %.2f MiB in %.0f ms\n",
                static_cast<double>(fs::file_size(st.path("s0"))) / (1 << 20), ms(Clock::now() - t0));
    Options opt;
    // The agent gets the same folder as the store above, which is how it finds the sessions just
    // written.
    opt.Dir = root.string();
    Agent agent(std::move(opt));
    for (int round = 0; round < 3; ++round) {
      t0 = Clock::now();
      auto r = agent.ListSessions(pelmar::base::Context::Background(), hoxel::acp::ListSessionsRequest{});
      std::printf("session/list (round %d): %zu sessions answered in %.0f ms\n", round + 1, r->sessions.size(),
                  ms(Clock::now() - t0));
    }
    // The next part starts with an empty store, and the disk space is given back before the 100 MB
    // session is written.
    fs::remove_all(root);
  }

  // Load plus buildContext of a 100 MB session.
  {
    Store st(root.string());
    if (!st.append("big", conversation(size_t{100} * 1000 * 1000, 100 << 10)).ok()) return 1;
    std::printf("session file: %.1f MB\n", static_cast<double>(fs::file_size(st.path("big"))) / 1e6);
    // The peak still holds the listing and the building of the conversation, so it is reset before
    // the baseline is read. Memory the allocator kept from that work is already in the baseline,
    // so only growth beyond it shows.
    pelmar::bench::resetPeak();
    const long rss0 = pelmar::bench::statusKiB("VmRSS:");
    auto t0 = Clock::now();
    loaded l = st.load("big");
    auto t1 = Clock::now();
    auto msgs = buildContext(l.entries);
    auto t2 = Clock::now();
    // The peak is read after both steps, so the one memory figure covers load and buildContext
    // together.
    std::printf("load: %zu entries in %.0f ms; buildContext: %zu messages in %.0f ms; peak RSS +%ld MiB\n",
                l.entries.size(), ms(t1 - t0), msgs.size(), ms(t2 - t1),
                (pelmar::bench::statusKiB("VmHWM:") - rss0) / 1024);
    fs::remove_all(root);
  }

  // Images.
  {
    const ImageLimits lim{1568, 0, 786432};
    const std::string big = noisePNG(3000, 2000);
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      auto [mime, out] = limitImage("image/png", big, lim);
      std::printf("3000x2000 PNG (%.1f MB) -> %s of %.0f KB in %.0f ms\n", big.size() / 1e6, mime.c_str(),
                  out.size() / 1e3, ms(Clock::now() - t0));
    }
    const std::string small = noisePNG(800, 600);
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) (void)limitImage("image/png", small, ImageLimits{1568, 0, 0});
    // The first 1000 turns milliseconds into microseconds and the second divides by the number of
    // images: 40 ms for the loop is 40 µs each.
    std::printf("800x600 PNG within the limits: %.1f µs per image (header read only)\n",
                ms(Clock::now() - t0) * 1000 / 1000);
    const std::string jpg = noiseJPEG(1000, 800);
    t0 = Clock::now();
    // At 1000 pixels wide the image is already under the 1568 limit, so it is the limit of 100000
    // bytes that forces the encoding.
    auto [m2, o2] = limitImage("image/jpeg", jpg, ImageLimits{1568, 0, 100000});
    std::printf("1000x800 JPEG of %.0f KB to 100 KB: %.0f KB (%s) in %.0f ms (worst case: four encodes)\n",
                jpg.size() / 1e3, o2.size() / 1e3, m2.c_str(), ms(Clock::now() - t0));
  }
  return 0;
}
