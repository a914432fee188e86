// The assistant's API key in the operating system's keychain (service: the
// application name, account "anthropic_api_key"), and the model API client
// built from it. The key lives only in the keychain: never in the settings,
// a file of ours or the log. Every call goes to the keychain; nothing here
// caches the key. Callable from the UI thread and from worker threads: each
// keychain job runs to its end in a local event loop on the calling thread.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client.h"

namespace duderev::claude {

inline constexpr const char* KEY_ACCOUNT = "anthropic_api_key";
inline constexpr const char* KEY_PROBE_ACCOUNT = "__corvi_backend_probe__";

namespace keystore {

enum class KeyError { None, NotFound, NoBackend, Other };

struct KeyRead {
    KeyError error = KeyError::None;
    std::string value;
};

// The keychain the store talks to. The default one is the system keychain
// through qtkeychain (its insecure plain-text fallback off).
class KeyBackend {
public:
    virtual ~KeyBackend() = default;
    virtual KeyRead read(const QString& service, const QString& account) = 0;
    virtual KeyError write(const QString& service, const QString& account, const std::string& secret) = 0;
    virtual KeyError remove(const QString& service, const QString& account) = 0;
};

// Replaces the backend (not owned; nullptr restores the system keychain).
void set_backend(KeyBackend* backend);
KeyBackend& backend();

// The service name the entry is kept under.
QString service_name();

bool backend_available();
std::optional<std::string> get_key();
bool has_key();
bool set_key(const std::string& key);
bool clear_key();

// What storing a key came to, for the panel's notes.
enum class StoreResult { Stored, Blank, NoBackend, Refused };
StoreResult store_key(const std::string& key);

}  // namespace keystore

// A new client from the stored key, or none without one. `warn` receives the
// line about an ignored TOVRA_ANTHROPIC_BASE_URL.
std::unique_ptr<AnthropicClient> make_anthropic_client(const std::function<void(const std::string&)>& warn = {},
                                                       ClientTimeouts timeouts = {});

}  // namespace duderev::claude
