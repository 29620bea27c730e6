// ApplyHeaders over realistic header blocks, per block size, and against
// Python's standard library doing the same work on the same blocks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "message/encoded_header.h"
#include "message/message.h"

namespace {

// A small deterministic generator so that every run maps the same blocks.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed) {}
  // A linear congruential step on uint32_t, wrapping at 2^32. The low eight bits are dropped
  // before the modulo, giving 0 to bound - 1. `bound` must be above zero.
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }
  // Random characters from the Base64 alphabet, each a uniform draw of Next(64), not the encoding
  // of any data.
  std::string Base64(size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < length; ++i) s += alphabet[Next(64)];
    return s;
  }
  std::string Word() {
    static const char* words[] = {"crash", "on",      "start",  "when",    "saving",
                                  "the",   "report",  "window", "freezes", "after",
                                  "login", "mailbox", "server", "timeout", "list"};
    // The bound 15 is the number of words above; a word added needs it raised.
    return words[Next(15)];
  }

 private:
  uint32_t state_;
};

std::string Host(Random& r) {
  // Next(90) + 10 gives 10 to 99, so every host name has a two-digit number.
  return "mx" + std::to_string(r.Next(90) + 10) + ".mail.example.org";
}

std::string Received(Random& r) {
  // Three physical lines, the second and third continuation lines starting with a tab; the minutes
  // run from 10 to 59.
  return "Received: from " + Host(r) + " (" + Host(r) + " [192.0.2." + std::to_string(r.Next(250)) +
         "])\r\n\tby pop.example.net (Postfix) with ESMTPS id " + r.Base64(12) +
         "\r\n\tfor <box1@example.net>; Mon, 5 Jan 2004 10:" + std::to_string(10 + r.Next(50)) +
         ":30 +0100 (CET)";
}

std::string DkimSignature(Random& r) {
  // Nine physical lines: four CR LFs in the fixed part and four between the five 64-character
  // chunks of b=.
  std::string s =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n        d=example.org; s=mail" +
      std::to_string(r.Next(9)) +
      "; t=1073294430;\r\n        h=from:to:subject:date:message-id:mime-version:content-type;\r\n"
      "        bh=" +
      r.Base64(44) + ";\r\n        b=";
  for (int i = 0; i < 5; ++i) s += r.Base64(64) + (i < 4 ? "\r\n         " : "");
  return s;
}

std::string Subject(Random& r) {
  std::string words;
  // 3 + Next(6) gives three to eight words, each with a leading space.
  for (int i = 0, n = 3 + static_cast<int>(r.Next(6)); i < n; ++i) words += " " + r.Word();
  // Cases 0 and 1 carry the marker in plain text. Case 2 is encoded words over two lines. The last
  // case is a two-line reply whose continuation starts with the words' leading space.
  switch (r.Next(4)) {
    case 0:
      return "Subject: BUG REPORT:" + words;
    case 1:
      return "Subject: BUG REPORT: =?ISO-8859-1?Q?Fehler_in_=DCbersicht?=" + words;
    case 2:
      return "Subject: =?UTF-8?B?QlVHIFJFUE9SVDogw6UgY3Jhc2g=?=\r\n =?UTF-8?Q?_on_start?=";
    default:
      return "Subject: Re: weekly" + words + "\r\n" + words;
  }
}

// Subjects in other scripts and charsets: each goes through the Unicode
// decoding's slower roads (iconv, raw UTF-8, long UTF-8 words).
std::string NonLatinSubject(Random& r) {
  static const char* subjects[] = {
      "Subject: BUG REPORT: =?UTF-8?B?0J7RiNC40LHQutCwINC/0YDQuCDQt9Cw0L/Rg9GB0LrQtQ==?=",
      "Subject: =?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?= BUG REPORT: =?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?=",
      "Subject: BUG REPORT: =?GB18030?B?tO3O87GouOY=?= =?GB18030?B?tO3O87GouOY=?=",
      "Subject: BUG REPORT: =?KOI8-R?Q?=EF=DB=C9=C2=CB=C1?=",
      "Subject: BUG REPORT: =?Shift_JIS?B?g2+DT5XxjZA=?=",
      "Subject: BUG REPORT: Gr\xC3\xB8nn skjerm ved oppstart",
      "Subject: Re: =?UTF-8?B?6ZSZ6K+v5oql5ZGK77ya5ZCv5Yqo5pe25bSp5rqD?=",
  };
  // The bound 7 matches the seven subjects; each draw takes one whole subject line.
  return subjects[r.Next(7)];
}

std::string Address(Random& r, int n) {
  // Three forms: a quoted display name holding a comma, an encoded-word display name, and a bare
  // address; n numbers the mailbox.
  switch (r.Next(3)) {
    case 0:
      return "\"Doe, John " + std::to_string(n) + "\" <box" + std::to_string(n) + "@example.org>";
    case 1:
      return "=?ISO-8859-1?Q?J=F6rg_" + std::to_string(n) + "?= <box" + std::to_string(n) + "@example.org>";
    default:
      return "box" + std::to_string(n) + "@example.org";
  }
}

// One header block of `lines` lines (continuation lines included), CR LF
// separated, ending in the empty line.
std::string HeaderBlock(Random& r, int lines, bool nonLatin = false) {
  // The fixed part comes to 19 physical lines: Return-Path 1, two Received of 3,
  // Authentication-Results 3 and the DKIM signature 9.
  std::vector<std::string> headers = {
      "Return-Path: <box9@example.org>", Received(r), Received(r),
      "Authentication-Results: pop.example.net;\r\n\tdkim=pass header.d=example.org;"
      "\r\n\tspf=pass smtp.mailfrom=example.org",
      DkimSignature(r)};
  std::string to = "To: " + Address(r, 1);
  // n is 1 to 4, so To has one to four addresses, each further one on its own continuation line.
  for (int i = 2, n = 1 + static_cast<int>(r.Next(4)); i <= n; ++i) to += ",\r\n    " + Address(r, i);
  std::vector<std::string> tail = {
      "Message-ID: <" + r.Base64(20) + "@example.org>",
      "Date: Mon, 5 Jan 2004 10:" + std::to_string(10 + r.Next(50)) + ":30 +0100",
      "From: " + Address(r, 7),
      to,
      "Cc: " + Address(r, 8),
      nonLatin ? NonLatinSubject(r) : Subject(r),
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=\"iso-8859-1\";\r\n\tformat=flowed",
      "Content-Transfer-Encoding: quoted-printable",
      "X-Mailer: Example Mail 4.2",
      "List-Id: Bug reports <bugs.example.org>",
      "X-Priority: 3 (Normal)",
  };
  // Counts physical lines: one per header plus one per CR LF inside it.
  auto count = [](const std::vector<std::string>& hs) {
    int n = 0;
    for (const auto& h : hs) {
      n += 1;
      for (size_t p = h.find("\r\n"); p != std::string::npos; p = h.find("\r\n", p + 2)) ++n;
    }
    return n;
  };
  // More relays and filters until the block has its size.
  while (count(headers) + count(tail) + 3 <= lines) headers.push_back(Received(r));
  // Received adds three lines, so the loop above stops before overshooting, and single-line
  // X-Spam-Status headers make up the rest. With a 13-line tail and 45 asked: 32, 35, 38, 41 and
  // 44 by Received, then one X-Spam-Status gives 45. The fixed headers and the shortest tail
  // already make 32 lines, so a smaller request gives a longer block.
  while (count(headers) + count(tail) < lines) {
    headers.push_back("X-Spam-Status: No, score=-" + std::to_string(r.Next(9)) + ".1 tests=" + r.Base64(20));
  }
  std::string block;
  for (const auto& h : headers) block += h + "\r\n";
  for (const auto& h : tail) block += h + "\r\n";
  // The final CR LF makes the empty line that ends the block, where MapBlock stops.
  return block + "\r\n";
}

// Each size is drawn from minLines to maxLines inclusive, and the same arguments give the same
// blocks. nonLatin also shifts later draws, since the two subject kinds consume different numbers.
std::vector<std::string> Blocks(int count, int minLines, int maxLines, uint32_t seed, bool nonLatin = false) {
  Random r(seed);
  std::vector<std::string> blocks;
  for (int i = 0; i < count; ++i) {
    blocks.push_back(HeaderBlock(r, minLines + static_cast<int>(r.Next(maxLines - minLines + 1)), nonLatin));
  }
  return blocks;
}

// What one fetch does to the message: clear it, take the header lines one by
// one as the capture adds them, and map them.
void MapBlock(TIdMessage& message, std::string_view block) {
  // One message is reused across blocks, so clearing first keeps the previous block's headers out.
  message.ClearMessage();
  TIdHeaderList& headers = message.RawHeaders();
  // Each physical line, continuation lines included, is added as its own entry. The loop stops at
  // the empty line, and text after the last CR LF is never added.
  for (size_t start = 0, end; start < block.size(); start = end + 2) {
    end = block.find("\r\n", start);
    if (end == start || end == std::string_view::npos) break;
    headers.Add(std::string(block.substr(start, end - start)));
  }
  message.ApplyHeaders();
}

double CpuMicroseconds() {
  timespec t{};
  // CPU time of the whole process, all threads, in microseconds.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_ApplyHeaders(benchmark::State& state) {
  // Minimum and maximum are both range(0), so all 64 blocks ask for exactly that many lines.
  std::vector<std::string> blocks =
      Blocks(64, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)), 7);
  size_t bytes = 0;
  for (const auto& b : blocks) bytes += b.size();
  TIdMessage message;
  size_t i = 0;
  for (auto _ : state) {
    MapBlock(message, blocks[i++ % blocks.size()]);
    benchmark::DoNotOptimize(message.Subject.data());
  }
  // Iterations cycle through all 64 blocks, so each one counts the mean block size. Complexity is
  // fitted against that byte size, not the line count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / blocks.size()));
  state.SetComplexityN(static_cast<int64_t>(bytes / blocks.size()));
  state.counters["block_bytes"] = static_cast<double>(bytes / blocks.size());
}
BENCHMARK(BM_ApplyHeaders)
    ->Arg(30)
    ->Arg(45)
    ->Arg(60)
    ->Arg(120)
    ->Arg(240)
    ->Arg(480)
    ->Complexity(benchmark::oN);

// The Subject value of each block, as the mapping reads it.
std::vector<std::string> SubjectValues(const std::vector<std::string>& blocks) {
  std::vector<std::string> values;
  TIdMessage message;
  for (const auto& b : blocks) {
    MapBlock(message, b);
    // The undecoded Subject value that the decoders below take.
    values.push_back(message.RawHeaders().ValueOf("Subject"));
  }
  return values;
}

// Decoding the subjects of the blocks: range(0) 0 into the ANSI code page
// (the stored Subject), 1 into UTF-8; range(1) 1 for the non-Latin subjects.
void BM_DecodeSubject(benchmark::State& state) {
  // Values are taken once before timing, so only the decoding is measured.
  const std::vector<std::string> values = SubjectValues(Blocks(64, 30, 60, 7, state.range(1) != 0));
  const bool unicode = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& value = values[i++ % values.size()];
    std::string text = unicode ? DecodeHeaderTextUtf8(value) : DecodeHeaderText(value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(std::string(unicode ? "UTF-8" : "ANSI") + (state.range(1) != 0 ? ", non-Latin" : ", mixed"));
}
// The four pairs cover each decoding target with each subject kind.
BENCHMARK(BM_DecodeSubject)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

template <typename Work>
double CpuMicrosecondsPer(size_t items, int rounds, Work work) {
  double start = CpuMicroseconds();
  for (int round = 0; round < rounds; ++round) work();
  // 400 rounds over 200 items taking 800000 us of CPU give 10 us per item.
  return (CpuMicroseconds() - start) / (rounds * static_cast<double>(items));
}

// What the Unicode subject adds to the mapping of a block: ApplyHeaders now
// decodes the subject twice, so the mapping without the Unicode subject is
// ApplyHeaders less one UTF-8 decoding of the same value.
bool CompareUnicodeCost(const char* what, const std::vector<std::string>& blocks) {
  const std::vector<std::string> values = SubjectValues(blocks);
  TIdMessage message;
  const int rounds = 400;
  const double mapping = CpuMicrosecondsPer(blocks.size(), rounds, [&] {
    for (const auto& b : blocks) {
      MapBlock(message, b);
      benchmark::DoNotOptimize(message.UnicodeSubject.data());
    }
  });
  auto decoding = [&](std::string (*decode)(std::string_view)) {
    return CpuMicrosecondsPer(values.size(), rounds * 4, [&] {
      for (const auto& v : values) {
        std::string text = decode(v);
        benchmark::DoNotOptimize(text.data());
      }
    });
  };
  const double ansi = decoding(DecodeHeaderText);
  const double utf8 = decoding(DecodeHeaderTextUtf8);
  // Mapping at 10 us with UTF-8 decoding at 2 us gives 10 / 8 = 1.25, within the 1.3 bar.
  const double ratio = mapping / (mapping - utf8);
  std::printf("\n%s: %zu blocks of 30 to 60 lines\n", what, blocks.size());
  std::printf("  subject decoding per block: %.3f us into ANSI, %.3f us into UTF-8 (%.2fx)\n", ansi, utf8,
              utf8 / ansi);
  std::printf(
      "  ApplyHeaders per block: %.2f us with the Unicode subject, %.2f us without: %.3fx (bar: 1.3x) %s\n",
      mapping, mapping - utf8, ratio, ratio <= 1.3 ? "met" : "NOT MET");
  return ratio <= 1.3;
}

std::filesystem::path ScriptPath() {
  // The environment variable wins; otherwise the script is looked for beside this source file, as
  // the compiler named its path.
  if (const char* dir = std::getenv("TALLYFEN_SOURCE_DIR"))
    return std::filesystem::path(dir) / "bench/header_mapping.py";
  return std::filesystem::path(__FILE__).parent_path() / "header_mapping.py";
}

// The same mixed blocks (30 to 60 lines) mapped here and by Python.
int CompareWithPython() {
  // Seed 11 gives the same 200 blocks as the mixed CompareUnicodeCost run in main.
  std::vector<std::string> blocks = Blocks(200, 30, 60, 11);
  size_t bytes = 0;
  for (const auto& b : blocks) bytes += b.size();

  char path[] = "/tmp/header_blocks_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    // Blocks are separated by a NUL byte, which none of the generated text contains.
    for (const auto& b : blocks) out << b << '\0';
  }
  const int pythonRounds = 20;
  std::string command =
      "/usr/bin/python3 '" + ScriptPath().string() + "' " + path + " " + std::to_string(pythonRounds);
  double pythonMicros = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // The first thing the script prints is read as its microseconds per block; anything unreadable
    // leaves 0, reported below as not run.
    if (std::fscanf(pipe, "%lf", &pythonMicros) != 1) pythonMicros = 0;
    pclose(pipe);
  }
  std::remove(path);

  TIdMessage message;
  // One untimed pass before the timed rounds.
  for (const auto& b : blocks) MapBlock(message, b);
  const int rounds = 400;
  double start = CpuMicroseconds();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& b : blocks) {
      MapBlock(message, b);
      benchmark::DoNotOptimize(message.Subject.data());
    }
  }
  double ourMicros = (CpuMicroseconds() - start) / (rounds * static_cast<double>(blocks.size()));

  std::printf("\n%zu blocks of 30 to 60 lines, %.0f bytes on average\n", blocks.size(),
              static_cast<double>(bytes) / static_cast<double>(blocks.size()));
  std::printf("ApplyHeaders (with ClearMessage and line adding): %8.2f us CPU per block\n", ourMicros);
  if (pythonMicros <= 0) {
    std::printf("Python comparison did not run: %s\n", command.c_str());
    return 1;
  }
  // Python at 300 us per block against 12 us here gives 25x, meeting the 20x bar.
  double ratio = pythonMicros / ourMicros;
  std::printf("Python email.parser + email.utils:                %8.2f us CPU per block\n", pythonMicros);
  std::printf("Speed-up: %.1fx (bar: 20x) %s\n", ratio, ratio >= 20 ? "met" : "NOT MET");
  return ratio >= 20 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool unicodeMet = CompareUnicodeCost("Mixed subjects", Blocks(200, 30, 60, 11));
  // The call comes before && so it runs even when the mixed comparison missed its bar.
  unicodeMet = CompareUnicodeCost("Non-Latin subjects", Blocks(200, 30, 60, 11, true)) && unicodeMet;
  const int python = CompareWithPython();
  // Exit 1 when a Unicode bar is missed, otherwise the Python comparison's status.
  return unicodeMet ? python : 1;
}
