/*
 * Splits the lines of a POP3 "CAPA" reply into entries, each a name and its argument words, and
 * answers lookups by name without regard to case. ParseText turns raw reply bytes into lines: it
 * strips a trailing CR, stops at a lone "." and undoes dot-stuffing, then hands the lines to
 * Parse. Parse splits each line into words and drops lines that hold none. Every lookup goes
 * through Find, which returns the first matching entry, so a later line repeating a name is never
 * consulted.
 */
#include "pop3/capabilities.h"

#include "platform/locale/compare.h"
#include "platform/rtl/text.h"

namespace {

bool IsBlank(char c) {
  // Every control byte counts as a blank, as does the space. The cast keeps bytes above 0x7F from
  // going negative and being taken for blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

// Runs of blanks separate words, so "SASL  PLAIN\tLOGIN" gives "SASL", "PLAIN" and "LOGIN", and a
// line of only blanks gives none.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

TPOP3Capabilities TPOP3Capabilities::Parse(const std::vector<std::string>& lines) {
  TPOP3Capabilities result;
  for (const std::string& line : lines) {
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    TEntry entry;
    entry.Name = std::move(words.front());
    entry.Arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    result.FEntries.push_back(std::move(entry));
  }
  return result;
}

TPOP3Capabilities TPOP3Capabilities::ParseText(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without an LF leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == ".") break;
    // "..x" becomes ".x". A line of a lone "." has already ended the list above.
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    lines.emplace_back(line);
  }
  return Parse(lines);
}

const TPOP3Capabilities::TEntry* TPOP3Capabilities::Find(std::string_view name) const {
  for (const TEntry& entry : FEntries)
    if (SameText(entry.Name, name)) return &entry;
  return nullptr;
}

bool TPOP3Capabilities::Has(std::string_view name) const {
  return Find(name) != nullptr;
}

std::vector<std::string> TPOP3Capabilities::Arguments(std::string_view name) const {
  const TEntry* entry = Find(name);
  return entry == nullptr ? std::vector<std::string>{} : entry->Arguments;
}

std::vector<std::string> TPOP3Capabilities::SaslMechanisms() const {
  std::vector<std::string> mechanisms = Arguments("SASL");
  // Upper-casing works on copies, so the stored arguments keep the server's case.
  for (std::string& mechanism : mechanisms) mechanism = UpperCase(mechanism);
  return mechanisms;
}

bool TPOP3Capabilities::HasSaslMechanism(std::string_view mechanism) const {
  // The comparison ignores case, so the stored arguments need no upper-casing here.
  for (const std::string& offered : Arguments("SASL"))
    if (SameText(offered, mechanism)) return true;
  return false;
}
