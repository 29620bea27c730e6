#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The Subject of one message: how it stands in the file and what a reader who
// decodes the header sees.
struct SubjectLine {
  std::string field;  // the value after "Subject:", as written; "\n" plus a blank folds it
  std::string text;   // the decoded, unfolded text in UTF-8
  bool present = true;
  std::string name = "Subject";  // the header name as written (its letter case may vary)
  std::string linesBefore;       // raw header lines (each ending in "\n") put just before it
};

enum class Charset { kIso88591, kUtf8 };

// Ways of writing a subject, each with the text a reader sees.
namespace subjects {
SubjectLine Plain(std::string text);
// The pieces on lines of their own, each continuation line starting with
// `blank`: the reader joins them with one blank.
SubjectLine Folded(const std::vector<std::string>& pieces, char blank = ' ');
// The whole text as encoded words ('Q' or 'B') in the charset; with
// `wordBytes` > 0 the text's bytes are cut into words of that many bytes (a
// UTF-8 character may be split between two words) on folded lines.
SubjectLine Encoded(const std::string& text, char encoding, Charset charset, size_t wordBytes = 0);
// Plain text, then the rest as one encoded word.
SubjectLine PlainThenEncoded(const std::string& plain, const std::string& encodedText, char encoding,
                             Charset charset);
SubjectLine Missing();
// Subjects beyond Windows-1252, each with the text a Unicode reader sees:
// UTF-8 words in several scripts (a character split between two words, a
// four-byte emoji), Japanese, Chinese and Russian charsets, raw 8-bit UTF-8
// and Windows-1252, malformed UTF-8, a CJK subject longer than 255
// characters, and a bidirectional override.
std::vector<SubjectLine> UnicodeCatalogue();
}  // namespace subjects

// Builds a Maildir for one user: each message gets a realistic header block
// (1.5 to 4 KB: a Received chain, DKIM and ARC signatures, authentication
// results, folded lines) around its Subject, and a short body. File names
// carry ",S=<size>" and sort in message order, so message n of the builder is
// POP3 message n of the server.
class MailboxBuilder {
 public:
  explicit MailboxBuilder(uint64_t seed = 1);

  void Add(SubjectLine subject);
  // Adds `count` messages with generated subjects: about `bugShare` of them
  // bug reports, some encoded (Q and B, ISO-8859-1 and UTF-8), some folded,
  // some near misses of the marker.
  void AddGenerated(size_t count, double bugShare = 0.05);
  // The catalogue of subjects the check must handle: the marker at the start,
  // after a reply prefix and at the end; near misses; folded; encoded words of
  // both kinds in both charsets, split words, characters without a
  // Windows-1252 form; subjects longer than 255 characters; no subject.
  void AddCatalogue();

  size_t Count() const { return FSubjects.size(); }
  // The header block of message n (from 1) as written, LF-ended lines.
  std::string HeaderOf(size_t number) const;
  std::string MessageOf(size_t number) const;
  // Creates path/cur, path/new and path/tmp and writes every message in cur.
  void WriteMaildir(const std::string& path) const;
  // Writes message n into path/cur (which must exist) and gives its file's
  // path; its name sorts after those of the messages before it.
  std::string WriteMessage(const std::string& path, size_t number) const;

  // The lines the check prints for this mailbox after its count line, in
  // order, as UTF-8: "#<n>  <subject>", the subject cut to 255 characters.
  std::vector<std::string> ExpectedListing() const;

 private:
  uint64_t FSeed;
  std::vector<SubjectLine> FSubjects;
};

// Converts UTF-8 text to Windows-1252 ("?" for a character it lacks) and back.
std::string Utf8ToCp1252(const std::string& utf8);
std::string Cp1252ToUtf8(const std::string& bytes);
