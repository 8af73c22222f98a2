// The credential store on the freedesktop Secret Service (GNOME Keyring,
// KWallet): one UTF-8 secret per service and user in the default collection.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "internal.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {
namespace {

// Entries match on their attributes alone, so tools and other builds that use
// the same service and user names see the same entry.
const SecretSchema kSchema = {"com.quirn.tessaro.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Upper bound for one call: a bus that accepts the call but never answers must
// not hold the caller for D-Bus's own long default.
constexpr auto kCallLimit = std::chrono::seconds(10);

// A session bus is only looked for where it is announced; without one libsecret
// would try to autolaunch a bus, which has no use here.
std::expected<void, std::string> require_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return {};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return std::unexpected(std::string("no D-Bus session bus for the Secret Service"));
}

// One call of the store, run as the store's own blocking calls run it: the
// asynchronous call on a main context of the calling thread's own, iterated
// until the call ends. A timer on that context cancels the call when the limit
// passes first, so no thread is needed to watch it.
class Call {
 public:
  Call()
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new(static_cast<guint>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit).count()))) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(
        timer_,
        [](gpointer cancellable) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  ~Call() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_ != nullptr) g_object_unref(result_);
    // What the call left queued on the context is dispatched before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // The callback and its data for the asynchronous call.
  static void ended(GObject*, GAsyncResult* result, gpointer call) {
    static_cast<Call*>(call)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs the context until the call has ended; its result.
  GAsyncResult* result() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_;
  GAsyncResult* result_ = nullptr;
};

struct Attributes {
  Attributes(std::string_view service, std::string_view user)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("user"), g_strndup(user.data(), user.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

std::string take_error(GError* error, const GCancellable* cancellable) {
  std::string text;
  if (g_cancellable_is_cancelled(const_cast<GCancellable*>(cancellable))) {
    text = "the Secret Service did not answer in time";
  } else if (error != nullptr && error->message != nullptr) {
    text = error->message;
  } else {
    text = "Secret Service error";
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<void, std::string> check_names(std::string_view service, std::string_view user) {
  if (!detail::is_valid_utf8(service) || !detail::is_valid_utf8(user) ||
      service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("credential names must be UTF-8 text"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> credential_write(std::string_view service, std::string_view user,
                                                  std::string_view secret) {
  if (auto ok = check_names(service, user); !ok) return ok;
  if (!detail::is_valid_utf8(secret)) {
    return std::unexpected(std::string("the secret must be UTF-8 text"));
  }
  if (auto bus = require_session_bus(); !bus) return bus;

  Attributes attributes(service, user);
  const std::string label = std::string(service) + " " + std::string(user);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Call call;
  secret_password_storev_binary(&kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value, call.cancellable(), Call::ended, &call);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(call.result(), &error);
  secret_value_unref(value);
  if (!stored || error != nullptr) return std::unexpected(take_error(error, call.cancellable()));
  return {};
}

std::expected<std::string, std::string> credential_read(std::string_view service,
                                                        std::string_view user) {
  if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
  if (auto bus = require_session_bus(); !bus) return std::unexpected(bus.error());

  Attributes attributes(service, user);
  Call call;
  secret_password_lookupv(&kSchema, attributes.table, call.cancellable(), Call::ended, &call);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(call.result(), &error);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(take_error(error, call.cancellable()));
  }
  if (value == nullptr)
    return std::unexpected(std::string("no matching entry in the credential store"));
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data, length);
  secret_value_unref(value);
  return secret;
}

std::expected<void, std::string> credential_delete(std::string_view service,
                                                   std::string_view user) {
  if (auto ok = check_names(service, user); !ok) return ok;
  if (auto bus = require_session_bus(); !bus) return bus;

  Attributes attributes(service, user);
  Call call;
  secret_password_clearv(&kSchema, attributes.table, call.cancellable(), Call::ended, &call);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_finish(call.result(), &error);
  if (error != nullptr) return std::unexpected(take_error(error, call.cancellable()));
  if (!removed) return std::unexpected(std::string("no matching entry in the credential store"));
  return {};
}

}  // namespace parlaneo::platform
