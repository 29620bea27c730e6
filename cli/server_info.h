#pragma once

#include <string>

class TIdPOP3;
class TImapSession;

// What --serverinfo prints about a session that `client` connected (or tried
// to): the server as given, its greeting, its capabilities, and for TLS the
// protocol, the cipher and the certificate (subject, issuer, dates and the
// pin that --pin takes). Lines of UTF-8, each ending in a line feed; what the
// server sent has its control characters shown as "?". `complete` is for a
// connection that succeeded: what is missing is then said to be missing;
// otherwise only what was learnt before the failure is given.
std::string ServerInfoText(const std::string& serverText, const TIdPOP3& client, bool complete);
// The same for an IMAP session: its capabilities one a line.
std::string ServerInfoText(const std::string& serverText, const TImapSession& session, bool complete);
