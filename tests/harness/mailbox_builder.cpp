/*
 * Generates deterministic test mailboxes and the listing a subject check should print for them.
 * Subject lines are built by the subjects functions as a pair: the raw header field, with folds
 * and RFC 2047 encoded words, and the decoded UTF-8 text a reader should see. MailboxBuilder keeps
 * these in order, and each message's header is regenerated on demand from the seed and the message
 * number alone, so HeaderOf, MessageOf and the files written by WriteMaildir always agree.
 * ExpectedListing then takes the decoded texts, cuts them to 255 characters, and keeps those
 * holding the marker.
 */
#include "tests/harness/mailbox_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/harness/whole_file.h"

namespace {

// Unicode of the Windows-1252 bytes 0x80 to 0x9F; 0 where the byte has none.
const char32_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes by the lead byte alone: below 0x80 it is one byte, below 0xE0 two, below 0xF0 three,
// otherwise four. Continuation bytes contribute their low six bits each. A sequence that runs past
// the end throws, so a test subject with a cut character fails loudly.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    if (i + extra >= text.size()) {
      throw std::invalid_argument("truncated UTF-8 in a test subject");
    }
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// Encodes one code point in the shortest UTF-8 form; for example U+00F8 gives 0xC3 0xB8 (0xF8 >> 6
// = 3, and 0xF8 & 0x3F = 0x38).
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A code point maps to the ISO-8859-1 byte of the same value, so anything above 0xFF cannot be
// written in that charset and throws.
std::string Utf8ToLatin1(const std::string& utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    if (cp > 0xFF) throw std::invalid_argument("a test subject in ISO-8859-1 has a character outside it");
    out += static_cast<char>(cp);
  }
  return out;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time into a 24-bit group and emits four six-bit letters. A missing second
// or third byte becomes '='; for example "ab" gives group 0x616200 and "YWI=".
std::string Base64(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(group >> 18) & 63];
    out += kBase64[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  return out;
}

// Q encoding for a header word: a blank becomes '_', letters, digits and "!*+-/" stay as they are,
// and every other byte becomes "=XX" in upper-case hex.
std::string QEncode(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '_';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::strchr("!*+-/", c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
    }
  }
  return out;
}

// A 'Q' or 'q' selects Q encoding and any other letter gives Base64; the letter is written into
// the word exactly as passed.
std::string EncodedWord(const std::string& bytes, char encoding, Charset charset) {
  std::string name = charset == Charset::kUtf8 ? "UTF-8" : "ISO-8859-1";
  std::string encoded = encoding == 'Q' || encoding == 'q' ? QEncode(bytes) : Base64(bytes);
  return "=?" + name + "?" + encoding + "?" + encoded + "?=";
}

// The bytes a subject has in the chosen charset, which throws for ISO-8859-1 when the text has a
// character beyond U+00FF.
std::string CharsetBytes(const std::string& utf8, Charset charset) {
  return charset == Charset::kUtf8 ? utf8 : Utf8ToLatin1(utf8);
}

// A small deterministic generator, so the same seed gives the same mailbox.
class Random {
 public:
  // Adds a fixed increment to the state on each call and mixes the result with xor-shifts and
  // multiplications, so the sequence depends only on the seed.
  explicit Random(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Maps a draw to 0 to n-1 by taking the remainder.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Keeps the top 53 bits and scales them by 1/2^53, giving a value in [0, 1) to compare with p.
  bool Chance(double p) { return (Next() >> 11) * (1.0 / 9007199254740992.0) < p; }
  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Below(N)];
  }
  std::string Base64Text(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kBase64[Below(64)];
    return out;
  }
  std::string Hex(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += "0123456789ABCDEF"[Below(16)];
    return out;
  }

 private:
  uint64_t FState;
};

const char* const kHosts[] = {"mx1.example.net",      "relay.example.org",   "smtp-out.example.com",
                              "mail-lb3.example.net", "gateway.example.org", "edge2.example.com"};
const char* const kNames[] = {"Kari Nordmann", "Ola Hansen",  "Ingrid Berg", "Lars Olsen",
                              "Astrid Lie",    "Build Robot", "Jonas Dahl"};
const char* const kComponents[] = {"parser",    "login window", "report export", "sync service",
                                   "installer", "search index", "printing",      "calendar view"};
const char* const kProblems[] = {"crash on start",       "hangs after update",   "wrong totals",
                                 "memory leak",          "freezes when offline", "loses settings",
                                 "slow with large files"};
const char* const kPlainSubjects[] = {
    "Weekly status meeting",  "Invoice for March",         "Lunch on Friday?",
    "Release notes draft",    "Re: Server maintenance",    "Fwd: Conference schedule",
    "Your order has shipped", "Re: Re: Budget for Q3",     "Holiday calendar",
    "bug report: lower case", "BUG REPORT:no blank after", "BUG  REPORT: two blanks"};
const char* const kNorwegian[] = {"Møte om årsbudsjettet", "Påminnelse: sjekk ærend før fredag",
                                  "Feil i søkefeltet på forsiden", "Oppdatering av programvaren nå",
                                  "Kvittering for bestilling"};

// The weekday, day of month (1 to 28) and month all come from the message number, and only the
// time of day is drawn from the generator.
std::string Date(Random& random, size_t number) {
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %zu %s 2024 %02zu:%02zu:%02zu +0100", days[number % 7],
                1 + number % 28, months[number % 12], random.Below(24), random.Below(60), random.Below(60));
  return text;
}

std::string ReceivedHop(Random& random, size_t number) {
  const char* from = random.Pick(kHosts);
  const char* by = random.Pick(kHosts);
  char ip[32];
  std::snprintf(ip, sizeof ip, "192.0.2.%zu", 1 + random.Below(250));
  return std::string("Received: from ") + from + " (" + from + " [" + ip + "])\n\tby " + by +
         " (Postfix) with ESMTPS id " + random.Hex(12) + "\n\tfor <user@example.test>; " +
         Date(random, number) + " (CET)\n";
}

// A signature header whose b= value is folded over several lines.
std::string Signature(Random& random, const char* name, size_t bLength) {
  std::string out =
      std::string(name) + ": v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\n\ts=selector" +
      std::to_string(1 + random.Below(3)) + "; t=17" + random.Hex(8) + ";\n\tbh=" + random.Base64Text(43) +
      "=;\n\th=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type;\n\tb=";
  std::string b = random.Base64Text(bLength);
  // Cuts b into pieces of 70 letters, each after the first on a continuation line that starts with
  // a tab and a blank; the 344 letters used below give four full lines and one of 64.
  for (size_t i = 0; i < b.size(); i += 70) out += (i ? "\n\t " : "") + b.substr(i, 70);
  return out + "\n";
}

std::string Header(uint64_t seed, size_t number, const SubjectLine& subject) {
  // Seeded from the mailbox seed and the message number only, so the same message always gets the
  // same header, whichever order the headers are asked for in.
  Random random(seed * 1000003u + number);
  // The size to reach lies between 1536 and 3795 bytes. The Received hops added below fill the
  // header up to at least that size, and the last hop may overshoot it.
  size_t target = 1536 + random.Below(4096 - 1536 - 300);
  const char* sender = random.Pick(kNames);

  std::string rest = Signature(random, "DKIM-Signature", 344);
  if (random.Chance(0.6)) rest += Signature(random, "ARC-Message-Signature", 344);
  rest +=
      "Authentication-Results: mail.example.test;\n\tdkim=pass header.d=example.org header.s=selector1"
      " header.b=" +
      random.Base64Text(8) +
      ";\n\tspf=pass (mail.example.test: domain of sender@example.org designates "
      "192.0.2.10 as permitted sender) smtp.mailfrom=sender@example.org;\n\tdmarc=pass (p=NONE sp=NONE "
      "dis=NONE) header.from=example.org\n";
  rest += "Message-ID: <" + random.Hex(16) + "." + std::to_string(number) + "@example.org>\n";
  rest += "Date: " + Date(random, number) + "\n";
  rest += std::string("From: \"") + sender + "\" <sender@example.org>\n";
  rest += "To: \"Mailbox User\" <user@example.test>\n";
  if (random.Chance(0.3)) rest += "Cc: team@example.test,\n  \"Another Person\" <another@example.test>\n";
  rest += subject.linesBefore;
  // A subject made by Missing writes no Subject line, though linesBefore is still written.
  if (subject.present) rest += subject.name + ": " + subject.field + "\n";
  rest += "MIME-Version: 1.0\nContent-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n";
  rest += "X-Mailer: Example Mail 4." + std::to_string(random.Below(10)) + "\n";
  rest += "X-Spam-Status: No, score=-0." + std::to_string(random.Below(10)) +
          " required=5.0 tests=DKIM_SIGNED,DKIM_VALID,\n\tSPF_PASS autolearn=ham version=3.4.6\n";

  std::string head = "Return-Path: <sender@example.org>\nDelivered-To: user@example.test\n";
  std::string received;
  while (head.size() + received.size() + rest.size() < target) received += ReceivedHop(random, number);
  return head + received + rest;
}

}  // namespace

// Bytes below 0x80 and from 0xA0 to 0xFF keep their code point. Any other character is looked up
// in the 0x80 to 0x9F table and becomes '?' when the table lacks it.
std::string Utf8ToCp1252(const std::string& utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i) {
      if (kCp1252High[i] == cp) mapped = static_cast<char>(0x80 + i);
    }
    out += mapped;
  }
  return out;
}

std::string Cp1252ToUtf8(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char32_t cp = c;
    // A byte from 0x80 to 0x9F with no table entry keeps its own value as a code point, so it
    // comes out as a two-byte UTF-8 control character.
    if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80] != 0) cp = kCp1252High[c - 0x80];
    AppendUtf8(out, cp);
  }
  return out;
}

namespace subjects {

SubjectLine Plain(std::string text) {
  SubjectLine line;
  line.field = text;
  line.text = std::move(text);
  return line;
}

// The field joins the pieces with a newline and `blank`. The text joins them as a reader unfolding
// the header would, for example {"Re:", "BUG REPORT: x"} gives the text "Re: BUG REPORT: x".
SubjectLine Folded(const std::vector<std::string>& pieces, char blank) {
  SubjectLine line;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      line.field += std::string("\n") + blank;
      // The reader joins a continuation with one blank unless the text so far ends in one.
      if (!line.text.empty() && line.text.back() != ' ' && line.text.back() != '\t') line.text += ' ';
    }
    line.field += pieces[i];
    line.text += pieces[i];
  }
  return line;
}

SubjectLine Encoded(const std::string& text, char encoding, Charset charset, size_t wordBytes) {
  std::string bytes = CharsetBytes(text, charset);
  SubjectLine line;
  line.text = text;
  // With a wordBytes of 0, the text becomes a single word. Otherwise every `step` bytes start a
  // new word on a continuation line, so for example 7 bytes cut a UTF-8 "å" in half when it
  // straddles a boundary. Empty text gives an empty field.
  size_t step = wordBytes == 0 ? bytes.size() : wordBytes;
  for (size_t i = 0; i < bytes.size(); i += step) {
    if (i > 0) line.field += "\n ";
    line.field += EncodedWord(bytes.substr(i, step), encoding, charset);
  }
  return line;
}

SubjectLine PlainThenEncoded(const std::string& plain, const std::string& encodedText, char encoding,
                             Charset charset) {
  SubjectLine line;
  // The encoded word follows the plain part directly, so any blank between them must end `plain`.
  line.field = plain + EncodedWord(CharsetBytes(encodedText, charset), encoding, charset);
  line.text = plain + encodedText;
  return line;
}

SubjectLine Missing() {
  SubjectLine line;
  line.present = false;
  return line;
}

}  // namespace subjects

MailboxBuilder::MailboxBuilder(uint64_t seed) : FSeed(seed) {}

void MailboxBuilder::Add(SubjectLine subject) {
  FSubjects.push_back(std::move(subject));
}

void MailboxBuilder::AddGenerated(size_t count, double bugShare) {
  // Seeded by the mailbox seed and the number of subjects already added. The same sequence of Add
  // calls and AddGenerated calls therefore yields the same mailbox, while two AddGenerated calls
  // at different sizes draw different subjects.
  Random random(FSeed ^ (0xA5A5A5A5ull + FSubjects.size()));
  for (size_t i = 0; i < count; ++i) {
    if (random.Chance(bugShare)) {
      std::string text = std::string("BUG REPORT: ") + random.Pick(kComponents) + " " +
                         random.Pick(kProblems) + " (build " + std::to_string(1000 + random.Below(9000)) +
                         ")";
      // Of the six cases, one puts a reply prefix on the bug report and one replaces it with a
      // Norwegian ISO-8859-1 Q-encoded report naming another drawn component. One encodes it with
      // extra letters in UTF-8 Base64, and the remaining three leave it plain.
      switch (random.Below(6)) {
        case 0:
          Add(subjects::Plain("Re: " + text));
          break;
        case 1:
          Add(subjects::Encoded("BUG REPORT: Feil i søket på " + std::string(random.Pick(kComponents)), 'Q',
                                Charset::kIso88591));
          break;
        case 2:
          Add(subjects::Encoded(text + " – å ø æ", 'B', Charset::kUtf8));
          break;
        default:
          Add(subjects::Plain(text));
      }
    } else if (random.Chance(0.1)) {
      Add(subjects::Encoded(random.Pick(kNorwegian), random.Chance(0.5) ? 'Q' : 'B',
                            random.Chance(0.5) ? Charset::kUtf8 : Charset::kIso88591));
    } else if (random.Chance(0.05)) {
      Add(subjects::Folded({"Re: a subject long enough to be folded by the sender's mail program,",
                            random.Pick(kPlainSubjects)}));
    } else {
      Add(subjects::Plain(random.Pick(kPlainSubjects)));
    }
  }
}

std::vector<SubjectLine> subjects::UnicodeCatalogue() {
  const std::string cjk = "\xE9\x94\x99";  // U+9519
  // With the 12 characters of the marker, 243 CJK characters before it end exactly at character
  // 255, and 244 push its last blank past the cut. The 45-byte words used below are a multiple of
  // three bytes, so each CJK character stays whole within a word.
  std::string longCjk, exactCjk, pastCjk;
  for (int i = 0; i < 300; ++i) longCjk += cjk;
  for (int i = 0; i < 243; ++i) exactCjk += cjk;
  for (int i = 0; i < 244; ++i) pastCjk += cjk;
  // A subject as written, and as read.
  auto as = [](std::string field, std::string text) {
    SubjectLine line;
    line.field = std::move(field);
    line.text = std::move(text);
    return line;
  };
  return {
      as("BUG REPORT: =?UTF-8?B?0J7RiNC40LHQutCwINC/0YDQuCDQt9Cw0L/Rg9GB0LrQtQ==?=",
         "BUG REPORT: \u041E\u0448\u0438\u0431\u043A\u0430 \u043F\u0440\u0438 "
         "\u0437\u0430\u043F\u0443\u0441\u043A\u0435"),
      as("=?UTF-8?Q?BUG_REPORT:_=CE=A3=CF=86=CE=AC=CE=BB=CE=BC=CE=B1?=",
         "BUG REPORT: \u03A3\u03C6\u03AC\u03BB\u03BC\u03B1"),
      as("BUG REPORT: =?UTF-8?B?6ZSZ6K+v5oql5ZGK77ya5ZCv5Yqo5pe25bSp5rqD?=",
         "BUG REPORT: \u9519\u8BEF\u62A5\u544A\uFF1A\u542F\u52A8\u65F6\u5D29\u6E83"),
      as("BUG REPORT: =?UTF-8?B?8J+QniBjcmFzaA==?=", "BUG REPORT: \U0001F41E crash"),
      as("BUG REPORT: =?UTF-8?Q?=47=72=C3?=\n =?UTF-8?B?uG5u?=", "BUG REPORT: Gr\u00F8nn"),
      as("BUG REPORT: =?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?=", "BUG REPORT: \u30D0\u30B0\u5831\u544A"),
      as("BUG REPORT: =?Shift_JIS?B?g2+DT5XxjZA=?=", "BUG REPORT: \u30D0\u30B0\u5831\u544A"),
      as("BUG REPORT: =?GB18030?B?tO3O87GouOY=?= =?GB18030?B?lDnMNA==?=",
         "BUG REPORT: \u9519\u8BEF\u62A5\u544A\U0001F41E"),
      as("BUG REPORT: =?KOI8-R?Q?=EF=DB=C9=C2=CB=C1?=", "BUG REPORT: \u041E\u0448\u0438\u0431\u043A\u0430"),
      as("BUG REPORT: Gr\xC3\xB8nn skjerm \xE2\x80\x93 \xE7\x94\xBB\xE9\x9D\xA2",
         "BUG REPORT: Gr\u00F8nn skjerm \u2013 \u753B\u9762"),
      as("BUG REPORT: Gr\xF8nn \x93skjerm\x94", "BUG REPORT: Gr\u00F8nn \u201Cskjerm\u201D"),
      as("BUG REPORT: Gr\xC3\xB8nn \xFF", "BUG REPORT: Gr\u00C3\u00B8nn \u00FF"),
      as("BUG REPORT: =?UTF-8?Q?ok_=C3=B8_bad_=FF_end?=", "BUG REPORT: ok \u00F8 bad \uFFFD end"),
      as("BUG REPORT: \xE2\x80\xAEtxt.exe", "BUG REPORT: \u202Etxt.exe"),
      subjects::Encoded("\u041E\u0442\u0447\u0451\u0442: bug report", 'B', Charset::kUtf8),
      subjects::Encoded("BUG REPORT: " + longCjk, 'B', Charset::kUtf8, 45),
      subjects::Encoded(exactCjk + "BUG REPORT: ", 'B', Charset::kUtf8, 45),
      subjects::Encoded(pastCjk + "BUG REPORT: ", 'B', Charset::kUtf8, 45),
  };
}

void MailboxBuilder::AddCatalogue() {
  using subjects::Encoded;
  using subjects::Folded;
  using subjects::Plain;
  using subjects::PlainThenEncoded;
  Add(Plain("BUG REPORT: crash on start"));
  Add(Plain("Re: BUG REPORT: login fails"));
  Add(Plain("Fwd: please look at this BUG REPORT: "));
  Add(Plain("bug report: lower case"));
  Add(Plain("BUG REPORT:no blank after the colon"));
  Add(Plain("BUG  REPORT: two blanks"));
  Add(Plain("Weekly status meeting"));
  Add(Folded({"Re:", "BUG REPORT: folded after the prefix"}));
  Add(Folded({"BUG", "REPORT: folded inside the marker"}, '\t'));
  Add(Folded({"A long subject line that the sending program folded,", "without the marker"}));
  Add(Encoded("BUG REPORT: Fehler in Übersicht", 'Q', Charset::kIso88591));
  Add(Encoded("BUG REPORT: Feil på side 2", 'B', Charset::kIso88591));
  Add(Encoded("BUG REPORT: crash – «søk» € ok", 'Q', Charset::kUtf8));
  Add(Encoded("BUG REPORT: pil → og smil 😀 mangler", 'B', Charset::kUtf8));
  Add(Encoded("BUG REPORT: ordet blåbærsyltetøy er delt over flere ord", 'B', Charset::kUtf8, 7));
  Add(Encoded("Re: BUG REPORT: Ærlig talt, dette må fikses", 'Q', Charset::kUtf8, 11));
  Add(PlainThenEncoded("BUG REPORT: ", "Fehler in Übersicht", 'Q', Charset::kIso88591));
  Add(PlainThenEncoded("Svar: ", "BUG REPORT: hjelp", 'B', Charset::kUtf8));
  Add(Encoded("Faktura for måned 5", 'Q', Charset::kUtf8));
  Add(Encoded("bug report: små bokstaver", 'B', Charset::kIso88591));
  // As plain subjects, 244 fillers plus the 12-character marker make 256 characters. The cut at
  // 255 drops the marker's final blank, so that message is left out of ExpectedListing, while the
  // 243-character version just fits and is listed.
  std::string filler(244, 'x');
  Add(Plain("BUG REPORT: " + std::string(300, 'a')));
  Add(Plain(filler + "BUG REPORT: starts after character 244"));
  Add(Plain(std::string(243, 'y') + "BUG REPORT: ends exactly at 255"));
  Add(subjects::Missing());
  SubjectLine lowerName = Plain("BUG REPORT: header name in lower case");
  lowerName.name = "subject";
  Add(lowerName);
  SubjectLine dotted = Plain("BUG REPORT: after a header line that begins with a dot");
  // A header line starting with "." is sent dot-stuffed in a POP3 reply, so a reader that does not
  // remove the extra dot sees a different line before the Subject.
  dotted.linesBefore = ".X-Dotted: a line the server sends dot-stuffed\n";
  Add(dotted);
}

std::string MailboxBuilder::HeaderOf(size_t number) const {
  // Messages are numbered from 1, and number 0 or one above Count() throws std::out_of_range from
  // at().
  return Header(FSeed, number, FSubjects.at(number - 1));
}

std::string MailboxBuilder::MessageOf(size_t number) const {
  // The empty line ends the header block, and the body names the message number, so a test can
  // tell which message it fetched.
  return HeaderOf(number) + "\nThis is message " + std::to_string(number) + ".\n";
}

void MailboxBuilder::WriteMaildir(const std::string& path) const {
  // The empty suffix creates the Maildir itself first. Each directory that already exists is
  // accepted, but a missing parent makes mkdir fail, and the function then throws.
  for (const char* dir : {"", "/cur", "/new", "/tmp"}) {
    if (mkdir((path + dir).c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create " + path + dir);
    }
  }
  for (size_t number = 1; number <= Count(); ++number) WriteMessage(path, number);
}

std::string MailboxBuilder::WriteMessage(const std::string& path, size_t number) const {
  std::string message = MessageOf(number);
  // Equal-length times make the names sort in message order, and the size
  // in the name saves the server reading every file for its first STAT.
  char name[96];
  // For example, message 3 of 2100 bytes gets "/cur/1600000003.M000003P1.tallyfen,S=2100:2,", and
  // the ":2," suffix with no flags marks it as unread.
  std::snprintf(name, sizeof name, "/cur/%zu.M%06zuP1.tallyfen,S=%zu:2,", size_t{1600000000} + number, number,
                message.size());
  WriteWholeFile(path + name, message);
  return path + name;
}

std::vector<std::string> MailboxBuilder::ExpectedListing() const {
  static const std::string marker = "BUG REPORT: ";
  std::vector<std::string> lines;
  for (size_t number = 1; number <= Count(); ++number) {
    const SubjectLine& subject = FSubjects[number - 1];
    if (!subject.present) continue;
    // Decoded to code points so that the cut at 255 counts characters, not bytes, and never splits
    // a multi-byte character.
    const std::vector<char32_t> characters = DecodeUtf8(subject.text);
    std::string cut;
    for (size_t i = 0; i < characters.size() && i < 255; ++i) AppendUtf8(cut, characters[i]);
    // The marker is searched only within the cut text, and anywhere in it, not only at the start.
    // Subjects like "bug report:" in lower case or with a doubled blank do not match.
    if (cut.find(marker) != std::string::npos) lines.push_back("#" + std::to_string(number) + "  " + cut);
  }
  return lines;
}
