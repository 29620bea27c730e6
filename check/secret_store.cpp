/*
 * Adapts the keyring module's single C entry point to TSecretStore. Each operation fills a
 * TKeyringCall, passes a TReply as the callbacks' context, and turns the returned status into a
 * result or an exception. OpenSecretStore loads the module and wraps its function in
 * TServiceStore. Callers then use Lookup, Store, Forget or Has, and wipe any secret they get back.
 */
#include "check/secret_store.h"

#include <string>

#include "check/keyring_module.h"
#include "check/private_module.h"
#include "check/secret_memory.h"

namespace {

const char kUsePasswordCommand[] = "; use --password-command to give the password.";

// What the module hands back through its callbacks.
struct TReply {
  std::string Secret;
  std::string Message;
  bool HaveSecret = false;
};

// Takes the bytes by length, so a secret holding NUL bytes arrives whole.
void TakeSecret(void* context, const char* bytes, size_t length) {
  auto* reply = static_cast<TReply*>(context);
  reply->Secret.assign(bytes, length);
  reply->HaveSecret = true;
}

void TakeMessage(void* context, const char* text) {
  static_cast<TReply*>(context)->Message = text;
}

// The Secret Service through the keyring module, which holds libsecret.
class TServiceStore : public TSecretStore {
 public:
  explicit TServiceStore(TKeyringFunction* keyring) : FKeyring(keyring) {}

  std::optional<std::string> Lookup(const TSecretKey& key, bool interactive) override {
    TReply reply;
    TSecretWiper wiper;
    wiper.Add(reply.Secret);
    // The wiper is registered before the call so that the reply's copy of the secret is cleared on
    // every exit, including when Call throws.
    if (Call(koLookup, key, interactive, reply) == ksNothing || !reply.HaveSecret) return std::nullopt;
    // A copy, so that the wiper clears the bytes the reply held.
    return std::optional<std::string>(reply.Secret);
  }

  void Store(const TSecretKey& key, const std::string& label, const std::string& secret,
             bool interactive) override {
    TReply reply;
    // A ksNothing status is accepted silently here; every failing status raises from Call.
    Call(koStore, key, interactive, reply, &label, &secret);
  }

  bool Forget(const TSecretKey& key, bool interactive) override {
    TReply reply;
    return Call(koForget, key, interactive, reply) == ksDone;
  }

  bool Has(const TSecretKey& key) override {
    TReply reply;
    return Call(koHas, key, false, reply) == ksDone;
  }

 private:
  // Gives ksDone or ksNothing; raises for everything else.
  int Call(TKeyringOperation operation, const TSecretKey& key, bool interactive, TReply& reply,
           const std::string* label = nullptr, const std::string* secret = nullptr) {
    TKeyringCall call{};
    call.Operation = operation;
    call.Kind = key.Kind.c_str();
    call.Server = key.Server.c_str();
    call.User = key.User.c_str();
    call.Account = key.Account.c_str();
    call.Interactive = interactive ? 1 : 0;
    call.Label = label != nullptr ? label->c_str() : "";
    // The secret goes as data and length, not as a C string; these pointers borrow from the key,
    // label and secret, which the caller's references keep alive for the length of this call.
    call.Secret = secret != nullptr ? secret->data() : "";
    call.SecretLength = secret != nullptr ? secret->size() : 0;
    call.TakeSecret = TakeSecret;
    call.TakeMessage = TakeMessage;
    call.Context = &reply;
    const int status = FKeyring(&call);
    switch (status) {
      case ksDone:
      case ksNothing:
        return status;
      case ksNoService:
        throw ENoSecretService(NoServiceText(reply.Message));
      case ksLocked:
        throw ESecretStoreLocked(
            "The keyring is locked and nobody is here to unlock it; unlock it (log in to the desktop) or use "
            "--password-command.");
      case ksDeclined:
        throw ESecretStoreLocked("The keyring stayed locked: it was not unlocked at its prompt.");
      default:
        throw Exception("The keyring failed: " + reply.Message + ".");
    }
  }

  TKeyringFunction* FKeyring;
};

}  // namespace

bool TSecretStore::Has(const TSecretKey& key) {
  // The base version reads the secret non-interactively and wipes it at once; TServiceStore
  // replaces it with the module's own koHas query.
  std::optional<std::string> secret = Lookup(key, false);
  if (secret) WipeSecret(*secret);
  return secret.has_value();
}

std::string NoServiceText(const std::string& why) {
  // With why "no bus" the result reads "There is no Secret Service (desktop keyring) in this
  // session (no bus); use --password-command to give the password."
  return "There is no Secret Service (desktop keyring) in this session" +
         (why.empty() ? "" : " (" + why + ")") + kUsePasswordCommand;
}

std::unique_ptr<TSecretStore> OpenSecretStore() {
  std::string problem;
  auto* keyring =
      reinterpret_cast<TKeyringFunction*>(LoadPrivateModule(kKeyringModuleFile, kKeyringSymbol, problem));
  if (keyring == nullptr)
    throw ENoSecretService("The keyring cannot be reached (cannot load " + problem + ")" +
                           kUsePasswordCommand);
  return std::make_unique<TServiceStore>(keyring);
}
