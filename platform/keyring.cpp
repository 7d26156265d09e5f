#include "platform/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pkg/base/files.h"

namespace mossgate::platform::keyring {

namespace {

// ---------------------------------------------------------------------------------
// libsecret, loaded on first use

struct SecretApi {
  GType (*serviceGetType)();
  SecretService* (*serviceOpenSync)(GType, const gchar*, SecretServiceFlags, GCancellable*, GError**);
  GList* (*serviceSearchSync)(SecretService*, const SecretSchema*, GHashTable*, SecretSearchFlags, GCancellable*,
                              GError**);
  SecretCollection* (*collectionForAliasSync)(SecretService*, const gchar*, SecretCollectionFlags, GCancellable*,
                                              GError**);
  gboolean (*collectionGetLocked)(SecretCollection*);
  SecretItem* (*itemCreateSync)(SecretCollection*, const SecretSchema*, GHashTable*, const gchar*, SecretValue*,
                                SecretItemCreateFlags, GCancellable*, GError**);
  gboolean (*itemDeleteSync)(SecretItem*, GCancellable*, GError**);
  gboolean (*itemGetLocked)(SecretItem*);
  SecretValue* (*itemGetSecret)(SecretItem*);
  SecretValue* (*valueNew)(const gchar*, gssize, const gchar*);
  const gchar* (*valueGet)(SecretValue*, gsize*);
  void (*valueUnref)(gpointer);
  // GLib and GObject, reached through libsecret's own dependencies.
  GHashTable* (*hashTableNew)(GHashFunc, GEqualFunc);
  gboolean (*hashTableInsert)(GHashTable*, gpointer, gpointer);
  void (*hashTableUnref)(GHashTable*);
  guint (*strHash)(gconstpointer);
  gboolean (*strEqual)(gconstpointer, gconstpointer);
  void (*listFree)(GList*);
  void (*objectUnref)(gpointer);
  void (*errorFree)(GError*);
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

const SecretApi* secretApi() {
  static const SecretApi* api = []() -> const SecretApi* {
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static SecretApi a{};
    const bool ok =
        bind(lib, "secret_service_get_type", a.serviceGetType) &&
        bind(lib, "secret_service_open_sync", a.serviceOpenSync) &&
        bind(lib, "secret_service_search_sync", a.serviceSearchSync) &&
        bind(lib, "secret_collection_for_alias_sync", a.collectionForAliasSync) &&
        bind(lib, "secret_collection_get_locked", a.collectionGetLocked) &&
        bind(lib, "secret_item_create_sync", a.itemCreateSync) && bind(lib, "secret_item_delete_sync", a.itemDeleteSync) &&
        bind(lib, "secret_item_get_locked", a.itemGetLocked) && bind(lib, "secret_item_get_secret", a.itemGetSecret) &&
        bind(lib, "secret_value_new", a.valueNew) && bind(lib, "secret_value_get", a.valueGet) &&
        bind(lib, "secret_value_unref", a.valueUnref) && bind(lib, "g_hash_table_new", a.hashTableNew) &&
        bind(lib, "g_hash_table_insert", a.hashTableInsert) && bind(lib, "g_hash_table_unref", a.hashTableUnref) &&
        bind(lib, "g_str_hash", a.strHash) && bind(lib, "g_str_equal", a.strEqual) &&
        bind(lib, "g_list_free", a.listFree) && bind(lib, "g_object_unref", a.objectUnref) &&
        bind(lib, "g_error_free", a.errorFree);
    return ok ? &a : nullptr;
  }();
  return api;
}

// One Secret Service connection with the attributes of one account; every reference it
// holds is dropped with it.
class ServiceCall {
 public:
  ServiceCall(const SecretApi& api, std::string_view account) : api_(api), account_(account) {
    GError* err = nullptr;
    service_ = api_.serviceOpenSync(api_.serviceGetType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (err) api_.errorFree(err);
    attrs_ = api_.hashTableNew(api_.strHash, api_.strEqual);
    api_.hashTableInsert(attrs_, const_cast<char*>("service"), const_cast<char*>(kService.data()));
    api_.hashTableInsert(attrs_, const_cast<char*>("account"), account_.data());
  }
  ~ServiceCall() {
    for (SecretItem* it : items_) api_.objectUnref(it);
    api_.hashTableUnref(attrs_);
    if (service_) api_.objectUnref(service_);
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  bool connected() const { return service_ != nullptr; }

  // The account's items (all, or the first); false when the search failed.
  bool search(bool all, bool loadSecrets) {
    GError* err = nullptr;
    int flags = SECRET_SEARCH_NONE;
    if (all) flags |= SECRET_SEARCH_ALL;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* list = api_.serviceSearchSync(service_, nullptr, attrs_, static_cast<SecretSearchFlags>(flags), nullptr, &err);
    if (err) {
      api_.errorFree(err);
      return false;
    }
    for (GList* l = list; l != nullptr; l = l->next) items_.push_back(static_cast<SecretItem*>(l->data));
    api_.listFree(list);
    return true;
  }

  const SecretApi& api() const { return api_; }
  SecretService* service() const { return service_; }
  GHashTable* attrs() const { return attrs_; }
  const std::vector<SecretItem*>& items() const { return items_; }

 private:
  const SecretApi& api_;
  std::string account_;  // zero-terminated copy the attributes point into
  SecretService* service_ = nullptr;
  GHashTable* attrs_ = nullptr;
  std::vector<SecretItem*> items_;
};

std::mutex serviceMu;  // libsecret's sync calls, one at a time

Item serviceGet(std::string_view account) {
  const SecretApi* api = secretApi();
  if (!api) return {kNoService, ""};
  std::lock_guard lk(serviceMu);
  ServiceCall call(*api, account);
  if (!call.connected()) return {kNoService, ""};
  if (!call.search(false, true)) return {kUnavailable, ""};
  if (call.items().empty()) return {kNotFound, ""};
  SecretItem* item = call.items().front();
  if (api->itemGetLocked(item)) return {kLocked, ""};
  SecretValue* v = api->itemGetSecret(item);
  if (!v) return {kNoData, ""};
  gsize n = 0;
  const gchar* p = api->valueGet(v, &n);
  Item out{kBadLength, ""};
  if (p && n >= 1 && n <= kMaxValue) out = {kOK, std::string(p, n)};
  api->valueUnref(v);
  return out;
}

// Runs fn on a call that holds every item of the account when none of them is locked
// (replacing or deleting a locked item would need a prompt); otherwise the status of
// the way there.
template <class F>
int withUnlockedItems(std::string_view account, F fn) {
  const SecretApi* api = secretApi();
  if (!api) return kNoService;
  std::lock_guard lk(serviceMu);
  ServiceCall call(*api, account);
  if (!call.connected()) return kNoService;
  if (!call.search(true, false)) return kUnavailable;
  for (SecretItem* it : call.items())
    if (api->itemGetLocked(it)) return kLocked;
  return fn(call);
}

int servicePut(std::string_view account, std::string_view data) {
  return withUnlockedItems(account, [&](ServiceCall& call) {
    const SecretApi& api = call.api();
    GError* err = nullptr;
    SecretCollection* coll =
        api.collectionForAliasSync(call.service(), "default", SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) {
      api.errorFree(err);
      return kUnavailable;
    }
    // No default collection: making one needs a prompt for its password.
    if (!coll) return kLocked;
    int status = kOK;
    if (api.collectionGetLocked(coll)) {
      status = kLocked;
    } else {
      const std::string label = "Mossgate API key (" + std::string(account) + ")";
      SecretValue* v = api.valueNew(data.data(), static_cast<gssize>(data.size()), "text/plain");
      SecretItem* item = api.itemCreateSync(coll, nullptr, call.attrs(), label.c_str(), v,
                                            SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
      api.valueUnref(v);
      if (err) {
        api.errorFree(err);
        status = kUnavailable;
      }
      if (item) api.objectUnref(item);
    }
    api.objectUnref(coll);
    return status;
  });
}

int serviceRemove(std::string_view account) {
  return withUnlockedItems(account, [](ServiceCall& call) {
    for (SecretItem* it : call.items()) {
      GError* err = nullptr;
      if (!call.api().itemDeleteSync(it, nullptr, &err)) {
        if (err) call.api().errorFree(err);
        return kUnavailable;
      }
    }
    return kOK;
  });
}

// ---------------------------------------------------------------------------------
// The file tier

// Accounts name files: letters, digits, ".", "-", "_", not beginning with ".".
bool plainAccount(std::string_view account) {
  if (account.empty() || account.size() > 200 || account.front() == '.') return false;
  for (char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Item fileGet(std::string_view account) {
  const std::string dir = fileDir();
  if (dir.empty()) return {kUnavailable, ""};
  auto data = base::readRegularBounded(base::joinPath(dir, account), kMaxValue);
  if (!data) {
    if (data.error() == ENOENT) return {kNotFound, ""};
    if (data.error() == EFBIG) return {kBadLength, ""};
    return {kUnavailable, ""};
  }
  if (data->empty() || data->size() > kMaxValue) return {kBadLength, ""};
  return {kOK, std::move(*data)};
}

int filePut(std::string_view account, std::string_view data) {
  const std::string dir = fileDir();
  if (dir.empty()) return kUnavailable;
  if (!base::EnsureDir(dir)) return kUnavailable;
  // The new file is renamed over the old one, so a link there is replaced, never
  // written through.
  if (!base::writeFileAtomic(base::joinPath(dir, account), data, 0600)) return kUnavailable;
  return kOK;
}

int fileRemove(std::string_view account) {
  const std::string dir = fileDir();
  if (dir.empty()) return kUnavailable;
  const std::string path = base::joinPath(dir, account);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kUnavailable;
  return kOK;
}

}  // namespace

std::string fileDir() {
  std::string data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    data = x;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      std::vector<char> buf(16384);
      passwd pw{};
      passwd* res = nullptr;
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
          res->pw_dir[0] == '/')
        home = res->pw_dir;
    }
    if (home.empty()) return "";
    data = base::joinPath(home, ".local/share");
  }
  return base::joinPath(data, "mossgate-host/keys");
}

Item get(Tier tier, std::string_view account) {
  if (!plainAccount(account)) return {kBadParam, ""};
  return tier == Tier::SecretService ? serviceGet(account) : fileGet(account);
}

int put(Tier tier, std::string_view account, std::string_view data) {
  if (!plainAccount(account) || data.empty() || data.size() > kMaxValue) return kBadParam;
  return tier == Tier::SecretService ? servicePut(account, data) : filePut(account, data);
}

int remove(Tier tier, std::string_view account) {
  if (!plainAccount(account)) return kBadParam;
  return tier == Tier::SecretService ? serviceRemove(account) : fileRemove(account);
}

}  // namespace mossgate::platform::keyring
