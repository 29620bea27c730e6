#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a POP3 server says it can do: the lines of its "CAPA" reply (RFC 2449),
// each a capability name and its arguments. Names compare without regard to
// case; an empty set stands for a server that answered "-ERR" or was never
// asked.
class TPOP3Capabilities {
 public:
  // One capability line split into its name and arguments.
  struct TEntry {
    std::string Name;                    // as received
    std::vector<std::string> Arguments;  // the words after the name
  };

  // Reads the lines of a "CAPA" reply (after the "+OK", without the closing
  // "."). Lines that hold nothing but blanks are left out; nothing else is
  // refused, since a server may list capabilities this client does not know.
  static TPOP3Capabilities Parse(const std::vector<std::string>& lines);
  // The same for the reply's body as bytes: lines end in LF or CR LF, a line
  // of one "." ends the list, and a leading ".." is one dot.
  static TPOP3Capabilities ParseText(std::string_view text);

  void Clear() { FEntries.clear(); }
  bool Empty() const { return FEntries.empty(); }
  const std::vector<TEntry>& Entries() const { return FEntries; }

  // Whether a line names the capability.
  bool Has(std::string_view name) const;
  // The arguments of the first line that names it; empty when it is absent.
  std::vector<std::string> Arguments(std::string_view name) const;

  bool HasSTLS() const { return Has("STLS"); }
  bool HasPipelining() const { return Has("PIPELINING"); }
  bool HasTop() const { return Has("TOP"); }
  bool HasUidl() const { return Has("UIDL"); }
  bool HasUser() const { return Has("USER"); }
  bool HasUtf8() const { return Has("UTF8"); }
  // The mechanisms of the "SASL" line, upper case, in the server's order.
  std::vector<std::string> SaslMechanisms() const;
  bool HasSaslMechanism(std::string_view mechanism) const;

 private:
  const TEntry* Find(std::string_view name) const;

  std::vector<TEntry> FEntries;
};
