/*
 * Adapts an IMAP session to the Status check. Each call passes straight through to the
 * TImapSession it holds, and header fetches fill the TIdMessage it holds. Each id is the
 * UIDVALIDITY, a dot and the UID, and ids count as lasting only when UIDVALIDITY is nonzero.
 * TakeConnectionSettings copies a POP3 client's connection settings onto an IMAP session.
 */
#include "check/imap_check_session.h"

#include "imap/imap_session.h"
#include "pop3/pop3.h"

void TImapCheckSession::Open() {
  FSession.Open();
}

int32_t TImapCheckSession::CountMessages() {
  return FSession.Examine();
}

std::vector<TCheckedUid> TImapCheckSession::UniqueIds() {
  std::vector<TCheckedUid> uids;
  const std::string validity = UniqueIdsEpoch();
  for (TImapUid& uid : FSession.Uids(true))
    uids.push_back({uid.Number, validity + std::to_string(uid.Uid), std::move(uid.Fingerprint)});
  return uids;
}

std::string TImapCheckSession::UniqueIdsEpoch() const {
  return std::to_string(FSession.UidValidity()) + ".";
}

bool TImapCheckSession::UniqueIdsLast() const {
  // A UIDVALIDITY of zero stands for none given, so no id carries over to the next session.
  return FSession.UidValidity() != 0;
}

void TImapCheckSession::ScanHeaders(int32_t count, const THeaderHandler& onHeader) {
  FSession.FetchHeaders(count, FMessage, onHeader);
}

void TImapCheckSession::ScanHeaders(const std::vector<int32_t>& numbers, const THeaderHandler& onHeader) {
  FSession.FetchHeaders(numbers, FMessage, onHeader);
}

void TImapCheckSession::Close() {
  FSession.Close();
}

void TakeConnectionSettings(TImapSession& session, const TIdPOP3& client) {
  session.Host = client.Host;
  session.Port = client.Port;
  session.ImplicitTLS = client.ImplicitTLS;
  session.UserId = client.UserId;
  session.Password = client.Password;
  // tuOff maps to itOff, tuRequired to itRequired, and any other value to itAuto.
  session.UseTLS = client.UseTLS == tuOff ? itOff : client.UseTLS == tuRequired ? itRequired : itAuto;
  session.CAFile = client.CAFile;
  session.Pin = client.Pin;
  session.AuthType = client.AuthType;
  session.IsLoopback = client.IsLoopback;
  session.ConnectTimeout = client.ConnectTimeout;
  session.ReadTimeout = client.ReadTimeout;
  session.Deadline = client.Deadline;
  session.MaxLineLength = client.MaxLineLength;
  session.MaxCaptureLength = client.MaxCaptureLength;
  session.BoundIP = client.BoundIP;
  session.SetSocksInfo(client.SocksInfo());
  session.OnStatus = client.OnStatus;
}
