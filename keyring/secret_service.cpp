// The keyring module (tallyfen-keyring.so): the freedesktop Secret Service
// through libsecret, loaded by the program only when a secret is looked up,
// kept or removed, so that a check that needs none never maps GLib.
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "check/keyring_module.h"

namespace {

// Every item carries the application's name as well as the schema's, so that
// a person can find them with secret-tool search application tallyfen.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.tallyfen.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The key's attributes; the table borrows the call's strings.
class TAttributes {
 public:
  explicit TAttributes(const TKeyringCall& call) : FTable(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(FTable, const_cast<char*>("application"), const_cast<char*>("tallyfen"));
    g_hash_table_insert(FTable, const_cast<char*>("kind"), const_cast<char*>(call.Kind));
    g_hash_table_insert(FTable, const_cast<char*>("server"), const_cast<char*>(call.Server));
    g_hash_table_insert(FTable, const_cast<char*>("user"), const_cast<char*>(call.User));
    g_hash_table_insert(FTable, const_cast<char*>("account"), const_cast<char*>(call.Account));
  }
  ~TAttributes() { g_hash_table_unref(FTable); }
  TAttributes(const TAttributes&) = delete;
  TAttributes& operator=(const TAttributes&) = delete;
  GHashTable* Table() const { return FTable; }

 private:
  GHashTable* FTable;
};

struct TError {
  GError* Error = nullptr;
  ~TError() { g_clear_error(&Error); }
};

// A list of items found, released with them.
struct TItems {
  GList* List = nullptr;
  ~TItems() { g_list_free_full(List, g_object_unref); }
};

int Fail(const TKeyringCall& call, int status, const std::string& text) {
  if (call.TakeMessage != nullptr) call.TakeMessage(call.Context, text.c_str());
  return status;
}

int FailWith(const TKeyringCall& call, int status, const TError& error) {
  return Fail(call, status, error.Error != nullptr ? error.Error->message : "no reason given");
}

// Whether a session bus is named at all. Without one GLib would try to start
// a bus of its own for an X display; a program run from a timer must not.
bool SessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// Unlocks what `items` holds through the service's own prompt when a person
// is there; gives ksDone when nothing is locked any more.
int Unlock(const TKeyringCall& call, SecretService* service, GList* locked) {
  if (locked == nullptr) return ksDone;
  if (!call.Interactive) return ksLocked;
  TError error;
  GList* unlocked = nullptr;
  const int count = secret_service_unlock_sync(service, locked, nullptr, &unlocked, &error.Error);
  g_list_free_full(unlocked, g_object_unref);
  if (error.Error != nullptr) return FailWith(call, ksFailed, error);
  return count >= static_cast<int>(g_list_length(locked)) ? ksDone : ksDeclined;
}

int Lookup(const TKeyringCall& call, SecretService* service, bool loadSecret) {
  const TAttributes attributes(call);
  int flags = SECRET_SEARCH_NONE;
  if (loadSecret) flags |= SECRET_SEARCH_LOAD_SECRETS;
  if (loadSecret && call.Interactive) flags |= SECRET_SEARCH_UNLOCK;
  TError error;
  TItems items;
  items.List = secret_service_search_sync(service, Schema(), attributes.Table(),
                                          static_cast<SecretSearchFlags>(flags), nullptr, &error.Error);
  if (error.Error != nullptr) return FailWith(call, ksFailed, error);
  if (items.List == nullptr) return ksNothing;
  auto* item = static_cast<SecretItem*>(items.List->data);
  if (!loadSecret) return ksDone;
  if (secret_item_get_locked(item)) return call.Interactive ? ksDeclined : ksLocked;
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return Fail(call, ksFailed, "the keyring gave no secret for the item");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (call.TakeSecret != nullptr) call.TakeSecret(call.Context, bytes, length);
  // Its own release, which wipes the service's copy held in secure memory.
  secret_value_unref(value);
  return ksDone;
}

int Store(const TKeyringCall& call, SecretService* service) {
  TError error;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.Error);
  if (error.Error != nullptr) return FailWith(call, ksFailed, error);
  // Without a default collection the service makes one (with its own prompt).
  if (collection != nullptr) {
    GList* locked = secret_collection_get_locked(collection) ? g_list_append(nullptr, collection) : nullptr;
    const int status = Unlock(call, service, locked);
    g_list_free(locked);
    g_object_unref(collection);
    if (status != ksDone) return status;
  } else if (!call.Interactive) {
    return ksLocked;
  }
  const TAttributes attributes(call);
  SecretValue* value = secret_value_new(call.Secret, static_cast<gssize>(call.SecretLength), "text/plain");
  secret_service_store_sync(service, Schema(), attributes.Table(), SECRET_COLLECTION_DEFAULT, call.Label,
                            value, nullptr, &error.Error);
  secret_value_unref(value);
  if (error.Error != nullptr) return FailWith(call, ksFailed, error);
  return ksDone;
}

int Forget(const TKeyringCall& call, SecretService* service) {
  const TAttributes attributes(call);
  TError error;
  TItems items;
  items.List = secret_service_search_sync(service, Schema(), attributes.Table(), SECRET_SEARCH_ALL, nullptr,
                                          &error.Error);
  if (error.Error != nullptr) return FailWith(call, ksFailed, error);
  if (items.List == nullptr) return ksNothing;
  GList* locked = nullptr;
  for (GList* at = items.List; at != nullptr; at = at->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) locked = g_list_append(locked, at->data);
  const int status = Unlock(call, service, locked);
  g_list_free(locked);
  if (status != ksDone) return status;
  for (GList* at = items.List; at != nullptr; at = at->next) {
    if (!secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, &error.Error))
      return FailWith(call, ksFailed, error);
  }
  return ksDone;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TallyfenKeyring(TKeyringCall* call) {
  if (!SessionBusNamed())
    return Fail(*call, ksNoService, "no session D-Bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  TError error;
  // Opening a session proves that something owns org.freedesktop.secrets, and
  // keeps the secrets encrypted on the bus.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.Error);
  if (service == nullptr) return FailWith(*call, ksNoService, error);
  int status = ksFailed;
  switch (call->Operation) {
    case koLookup:
      status = Lookup(*call, service, true);
      break;
    case koHas:
      status = Lookup(*call, service, false);
      break;
    case koStore:
      status = Store(*call, service);
      break;
    case koForget:
      status = Forget(*call, service);
      break;
  }
  g_object_unref(service);
  return status;
}

static_assert(std::is_same_v<decltype(TallyfenKeyring), TKeyringFunction>);
