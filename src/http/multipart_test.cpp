/*
 * Runs multipart bodies held in strings through MultipartReader and compares the parts or the kind
 * of error that come out. Most tests go through readAll, which takes a head with NextPart, drains
 * that part with Read until it gives 0, and repeats until NextPart gives nullopt. The reader is
 * built there with the boundary XyZ, so a body must use that text for its delimiters. The step
 * given to trickleReader decides where the body is cut between reads.
 */
#include "http/multipart.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmar::http {
namespace {

// Hands out the bytes a few at a time, so delimiters and heads fall across
// reads.
class trickleReader : public base::Reader {
 public:
  trickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Gives 0 only once the data is used up, which the reader takes as the end of the body; so step_
  // must be at least 1, and n is not 0 when fill calls.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t c = std::min({n, step_, data_.size() - off_});
    // At the end off_ equals data_.size(), a position copy still accepts, with c being 0.
    data_.copy(buf, c, off_);
    off_ += c;
    return c;
  }

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

// heads[i] and contents[i] belong to the same part: both are pushed only after its content was
// read to the end.
struct parsed {
  std::vector<MultipartPart> heads;
  std::vector<std::string> contents;
};

// The first error from NextPart or Read is returned as it is, and the parts gathered so far are
// dropped with it.
base::Result<parsed> readAll(const std::string& body, size_t step, MultipartLimits limits = {}) {
  trickleReader r(body, step);
  MultipartReader m(r, "XyZ", limits);
  parsed out;
  for (;;) {
    PELMAR_ASSIGN(std::optional<MultipartPart> p, m.NextPart());
    if (!p) return out;
    std::string content;
    // Smaller than much of the content, so one scanned run is handed out over several Read calls
    // through known_.
    char buf[7];
    for (;;) {
      PELMAR_ASSIGN(size_t n, m.Read(buf, sizeof buf));
      if (n == 0) break;
      content.append(buf, n);
    }
    out.heads.push_back(std::move(*p));
    out.contents.push_back(std::move(content));
  }
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* type;
    const char* boundary;  // null: refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto b = MultipartBoundary(c.type);
    if (c.boundary) {
      ASSERT_TRUE(b.ok()) << c.type;
      EXPECT_EQ(*b, c.boundary) << c.type;
    } else {
      EXPECT_FALSE(b.ok()) << c.type;
    }
  }
  // One character past the longest boundary accepted, 70.
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')).ok());
}

TEST(Multipart, PartsAndTheirContentWhateverTheReadSizes) {
  const std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \t\r\n"  // padding after the boundary
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../x \\\"1\\\".png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      // The boundary's text inside the content: not after a line break, or
      // after one but followed by more text.
      "a--XyZ b\r\n--XyZa\r\n--XyZ-\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "\r\n"  // a part with no header at all, and no content
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // Step 1 splits each delimiter and head over many reads; 1 << 20 exceeds the body, which then
  // arrives in one read.
  for (size_t step : {1, 2, 3, 5, 64, 1 << 20}) {
    auto got = readAll(body, step);
    ASSERT_TRUE(got.ok()) << step << ": " << got.error().Message();
    ASSERT_EQ(got->heads.size(), 3u) << step;
    EXPECT_EQ(got->heads[0].name, "title");
    EXPECT_FALSE(got->heads[0].hasFilename);
    EXPECT_EQ(got->contents[0], "hello") << step;
    EXPECT_EQ(got->heads[1].name, "file");
    EXPECT_TRUE(got->heads[1].hasFilename);
    EXPECT_EQ(got->heads[1].filename, "../../x \"1\".png");
    EXPECT_EQ(got->heads[1].header.Get("content-type"), "image/png");
    // Of the line breaks before the real delimiter only the last belongs to it, so the content
    // keeps its own closing "\r\n\r\n".
    EXPECT_EQ(got->contents[1], "a--XyZ b\r\n--XyZa\r\n--XyZ-\r\n\r\n") << step;
    EXPECT_EQ(got->heads[2].name, "");
    EXPECT_EQ(got->contents[2], "") << step;
  }

  // The first delimiter may open the body; nothing after the last one counts.
  auto bare = readAll("--XyZ\r\n\r\nx\r\n--XyZ--", 4);
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  ASSERT_EQ(bare->contents.size(), 1u);
  EXPECT_EQ(bare->contents[0], "x");
}

TEST(Multipart, MalformedAndOversizedBodiesFail) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  std::string manyParts;
  // The first line break ends the delimiter line, the second is the blank line of an empty head,
  // and the third opens the next delimiter.
  for (int i = 0; i < 10000; ++i) manyParts += "--XyZ\r\n\r\n\r\n";
  manyParts += "--XyZ--\r\n";
  struct Case {
    const char* what;
    std::string body;
    base::Kind kind;
  } cases[] = {
      {"cut inside a part's content", part + "half of the fi", base::Kind::kInvalid},
      {"cut inside a delimiter", part + "data\r\n--Xy", base::Kind::kInvalid},
      {"cut after a delimiter", part + "data\r\n--XyZ", base::Kind::kInvalid},
      {"cut inside a head", "--XyZ\r\nContent-Disposition: form-da", base::Kind::kInvalid},
      {"no delimiter at all", "just some text", base::Kind::kInvalid},
      {"empty body", "", base::Kind::kInvalid},
      {"a header line without a colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--", base::Kind::kInvalid},
      {"a 1 MiB head", "--XyZ\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\nx\r\n--XyZ--", base::Kind::kTooLarge},
      {"10,000 empty parts", manyParts, base::Kind::kTooLarge},
  };
  for (const Case& c : cases) {
    auto got = readAll(c.body, 4096);
    ASSERT_FALSE(got.ok()) << c.what;
    // With the default limits the 1001st part fails, and the large head fails once 16384 bytes are
    // buffered without its blank line.
    EXPECT_EQ(got.error().kind(), c.kind) << c.what << ": " << got.error().Message();
  }

  // Within the limits the same shapes are read.
  MultipartLimits roomy;
  roomy.maxParts = 20000;
  auto many = readAll(manyParts, 1 << 16, roomy);
  ASSERT_TRUE(many.ok()) << many.error().Message();
  EXPECT_EQ(many->heads.size(), 10000u);
}

TEST(Multipart, LargeContentStreamsThrough) {
  // 8 MiB of content with line breaks and dashes in it, read in blocks: what
  // comes out is exactly what went in.
  std::string content;
  // Each round holds the full delimiter text followed by a digit, so scan must reject it and
  // search on. The total far exceeds the reader's buffer, so fill has to move leftover bytes to
  // the front many times.
  for (int i = 0; content.size() < (8u << 20); ++i) content += "\r\n--XyZ" + std::to_string(i) + "\r\n-";
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                           content + "\r\n--XyZ--\r\n";
  auto got = readAll(body, 100000);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->contents.size(), 1u);
  // EXPECT_EQ would print both strings of 8 MiB on a mismatch.
  EXPECT_TRUE(got->contents[0] == content);
}

}  // namespace
}  // namespace pelmar::http
