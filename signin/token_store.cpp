/*
 * Keeps one account's OAuth tokens either as two items in a Secret Service keyring or, when no
 * Secret Service answers, in one JSON file. Open decides which, and every later call follows that
 * choice through whether FSecrets is null. In the keyring, a refresh item (refresh token, token
 * endpoint, client id) and an access item (access token, expiry) are stored as separate JSON
 * objects. The file holds both objects merged into one. ReadFile and WriteFile refuse files and
 * folders that another user owns or may change. Strings that held secret text are wiped once they
 * have been parsed or written.
 */
#include "signin/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "check/secret_memory.h"
#include "platform/rtl/exception.h"

namespace {

// Both items share the account's key and differ only in Kind, so Load, Save and Forget each set
// Kind before every call to the keyring.
constexpr const char kRefreshKind[] = "oauth-refresh-token";
constexpr const char kAccessKind[] = "oauth-access-token";
// A token file is small; anything larger was not written by tallyfen.
constexpr size_t kMaxTokenFile = 64 * 1024;

// Directory part of the path: "/home/u/state/tallyfen/n.token" gives "/home/u/state/tallyfen", and
// a bare "n.token" gives "." (the working folder).
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Another user who may put a file in the folder, or change the file, could
// hand the check a token of their choice or read the refresh token.
void RefuseIfOthersCan(const struct stat& info, const std::string& path, mode_t forbidden, const char* what) {
  // Ownership is checked first, so a file that belongs to another user is refused whatever its
  // mode is.
  if (info.st_uid != geteuid()) throw Exception(path + " belongs to another user; tallyfen does not use it");
  if ((info.st_mode & forbidden) != 0) {
    char mode[8];
    // Shows the permission bits, including setuid, setgid and sticky, as four octal digits, such
    // as "0664"; the largest value, 07777, still fits in 8 bytes with the terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw Exception(path + " can be " + what + " by other users (mode " + mode +
                    "); tallyfen does not use it");
  }
}

// stat follows a link here. Only group and other write bits are refused, because the token file
// itself is created with mode 0600.
void CheckFolder(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0)
    throw Exception("Cannot use the state folder " + folder + ": " + std::strerror(errno));
  RefuseIfOthersCan(info, folder, S_IWGRP | S_IWOTH, "written");
}

nlohmann::json RefreshPart(const TOAuthTokens& tokens) {
  return {{"refresh_token", tokens.RefreshToken},
          {"token_endpoint", tokens.TokenEndpoint},
          {"client_id", tokens.ClientId}};
}

nlohmann::json AccessPart(const TOAuthTokens& tokens) {
  return {{"access_token", tokens.AccessToken}, {"expires_at", tokens.ExpiresAt}};
}

// A missing field, or one that is not a string, reads as "", so a malformed field leaves the value
// empty instead of failing the load.
std::string Text(const nlohmann::json& document, const char* name) {
  const auto found = document.find(name);
  return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void ReadRefreshPart(const nlohmann::json& document, TOAuthTokens& tokens) {
  tokens.RefreshToken = Text(document, "refresh_token");
  tokens.TokenEndpoint = Text(document, "token_endpoint");
  tokens.ClientId = Text(document, "client_id");
}

void ReadAccessPart(const nlohmann::json& document, TOAuthTokens& tokens) {
  tokens.AccessToken = Text(document, "access_token");
  const auto expires = document.find("expires_at");
  // ExpiresAt keeps its earlier value (0 for a fresh TOAuthTokens) when the field is missing or is
  // not an integer; 1.7e9 written as a float is ignored.
  if (expires != document.end() && expires->is_number_integer()) tokens.ExpiresAt = expires->get<int64_t>();
}

nlohmann::json Parse(std::string& text, const std::string& where) {
  // Because exceptions are turned off, bad JSON yields a discarded value. That value is not an
  // object, so bad syntax and valid non-object JSON (an array, a string) both reach the same
  // exception. The raw text is wiped before that check, so it is wiped on both paths.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  WipeSecret(text);
  if (!document.is_object()) throw Exception(where + " holds no tokens tallyfen can read; sign in again");
  return document;
}

std::string ReadFile(const std::string& path, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes a link at the path fail with ELOOP. O_NONBLOCK keeps the open from waiting on
  // a FIFO placed there, which the S_ISREG test then refuses.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file means nothing has been saved yet; it is reported through `missing`, not as an
    // error.
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    if (errno == ELOOP) throw Exception(path + " is a symbolic link; tallyfen does not follow one here");
    throw Exception("Cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  try {
    struct stat info {};
    // The checks use the open descriptor, so they describe the file that is actually read. Any
    // group or other bit is refused: mode 0640 fails with "read or written ... (mode 0640)".
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw Exception(path + " is not a plain file");
    RefuseIfOthersCan(info, path, S_IRWXG | S_IRWXO, "read or written");
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Exception("Cannot read " + path + ": " + std::strerror(errno));
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      // Checked after each append of up to 4096 bytes, so a file of 64 KiB plus one byte is
      // refused.
      if (text.size() > kMaxTokenFile) throw Exception(path + " is too large to be a token file");
    }
  } catch (...) {
    close(fd);
    WipeSecret(text);
    throw;
  }
  close(fd);
  return text;
}

// Written beside the file and renamed over it, so that a check never reads
// half a file; created anew (O_EXCL, never through a link) with mode 0600.
void WriteFile(const std::string& path, std::string& text) {
  const std::string folder = Folder(path);
  CheckFolder(folder);
  const std::string temporary = path + ".new";
  // Removes a leftover ".new" from an earlier failed write, which would otherwise make the O_EXCL
  // open below fail with EEXIST.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    WipeSecret(text);
    throw Exception("Cannot write " + temporary + ": " + std::strerror(errno));
  }
  size_t written = 0;
  int error = 0;
  // write may take only part of the text, so the loop resumes at the offset already written and
  // retries after EINTR.
  while (written < text.size()) {
    const ssize_t put = write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = errno;
      break;
    }
    written += static_cast<size_t>(put);
  }
  // Wiped on the success path and after a write error alike, before fsync and rename; the open
  // failure above wipes it separately.
  WipeSecret(text);
  // fsync runs before rename so the file that replaces the old one already has its data on disk;
  // later steps run only while no error is recorded.
  if (error == 0 && fsync(fd) != 0) error = errno;
  close(fd);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // On any failure only the temporary file is removed, so the file renamed into place earlier
    // stays as it was.
    unlink(temporary.c_str());
    throw Exception("Cannot write " + path + ": " + std::strerror(error));
  }
}

}  // namespace

// Only the two token strings are wiped; the endpoint, client id and expiry keep their values.
void TOAuthTokens::Wipe() {
  WipeSecret(RefreshToken);
  WipeSecret(AccessToken);
}

TTokenStore::TTokenStore(TTokenPlace place, std::unique_ptr<TSecretStore> secrets, bool interactive)
    : FPlace(std::move(place)), FSecrets(std::move(secrets)), FInteractive(interactive) {}

TTokenStore TTokenStore::Open(TTokenPlace place, bool interactive) {
  std::unique_ptr<TSecretStore> secrets;
  try {
    // ENoSecretService, thrown by the open or by the probe, leaves `secrets` null, which selects
    // the file. A locked keyring still counts as present. Any other exception leaves Open.
    secrets = OpenSecretStore();
    // The module loads without a session bus too: whether a Secret Service
    // answers shows only when it is asked. A locked one is there, and is
    // unlocked when the tokens are needed.
    TSecretKey probe = place.Key;
    probe.Kind = kRefreshKind;
    try {
      secrets->Has(probe);
    } catch (const ESecretStoreLocked&) {
    }
  } catch (const ENoSecretService&) {
    secrets.reset();
  }
  return TTokenStore(std::move(place), std::move(secrets), interactive);
}

// In the keyring the refresh item decides: without it Load returns nothing, even if an access item
// exists. Without the access item the result carries an empty AccessToken and ExpiresAt 0. An item
// that does not parse throws.
std::optional<TOAuthTokens> TTokenStore::Load() {
  TOAuthTokens tokens;
  if (FSecrets) {
    TSecretKey key = FPlace.Key;
    key.Kind = kRefreshKind;
    std::optional<std::string> refresh = FSecrets->Lookup(key, FInteractive);
    if (!refresh) return std::nullopt;
    ReadRefreshPart(Parse(*refresh, "The keyring's item"), tokens);
    key.Kind = kAccessKind;
    if (std::optional<std::string> access = FSecrets->Lookup(key, FInteractive))
      ReadAccessPart(Parse(*access, "The keyring's item"), tokens);
    return tokens;
  }
  bool missing = false;
  std::string text = ReadFile(FPlace.FallbackFile, missing);
  if (missing) return std::nullopt;
  const nlohmann::json document = Parse(text, FPlace.FallbackFile);
  ReadRefreshPart(document, tokens);
  ReadAccessPart(document, tokens);
  return tokens;
}

void TTokenStore::Save(const TOAuthTokens& tokens) {
  // For account "bob" the items are labelled "tallyfen: OAuth bob refresh token" and "tallyfen:
  // OAuth bob access token".
  const std::string label = "tallyfen: OAuth " + FPlace.Key.Account;
  if (FSecrets) {
    TSecretKey key = FPlace.Key;
    key.Kind = kRefreshKind;
    std::string refresh = RefreshPart(tokens).dump();
    std::string access = AccessPart(tokens).dump();
    TSecretWiper wiper;
    wiper.Add(refresh);
    wiper.Add(access);
    // The items are stored one after another, so if the second Store throws, the new refresh item
    // sits beside the earlier access item.
    FSecrets->Store(key, label + " refresh token", refresh, FInteractive);
    key.Kind = kAccessKind;
    FSecrets->Store(key, label + " access token", access, FInteractive);
    return;
  }
  nlohmann::json document = RefreshPart(tokens);
  // update merges the access fields into the refresh object, so the file holds all five fields in
  // one object.
  document.update(AccessPart(tokens));
  std::string text = document.dump() + "\n";
  WriteFile(FPlace.FallbackFile, text);
}

bool TTokenStore::Forget() {
  if (FSecrets) {
    TSecretKey key = FPlace.Key;
    key.Kind = kAccessKind;
    // The access item goes first. The result comes only from removing the refresh item, which the
    // header describes as false when nothing was kept.
    FSecrets->Forget(key, FInteractive);
    key.Kind = kRefreshKind;
    return FSecrets->Forget(key, FInteractive);
  }
  // Any unlink failure returns false, not only a missing file.
  return unlink(FPlace.FallbackFile.c_str()) == 0;
}
