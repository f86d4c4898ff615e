/*
 * Loads the pairing settings from the environment into globals and keeps one refresh token per
 * installation. The token goes to the Secret Service through libsecret, or to a JSON file in the
 * state folder when a service call fails. Both places are keyed by the id from `install_uuid`, so
 * that id links storing, recovering and wiping. A lookup asks the service before the file, and a
 * successful store in the service drops the id's file copy.
 */
#include "outside/auth.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::outside::auth {

namespace fs = std::filesystem;

// ---- settings ---------------------------------------------------------------------------

namespace v2_flow {

std::string PROJECT_ID;
std::string WEB_API_KEY;
std::string FE_BASE_URL;

namespace {
// An unset variable gives null, which cannot be turned into a string, so it becomes an empty one
// here.
std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? core::strip(v) : std::string();
}
}  // namespace

const std::vector<AuthSetting>& auth_settings() {
  // Rows hold pointers to the globals, so `init_auth` writes through the table and a setting is
  // loaded only if it has a row.
  static const std::vector<AuthSetting> table = {
      {"PROJECT_ID", &PROJECT_ID, "the Firebase project id"},
      {"WEB_API_KEY", &WEB_API_KEY, "the web app's Firebase web API key"},
      {"FE_BASE_URL", &FE_BASE_URL, "the web app's address"},
  };
  return table;
}

void init_auth() {
  for (const auto& s : auth_settings()) *s.value = setting(s.name);
}

}  // namespace v2_flow

// ---- keystore ---------------------------------------------------------------------------

namespace keystore {

namespace {

fs::path state_dir() { return core::_home_dir() / ".zelvane"; }
fs::path install_id_path() { return state_dir() / "install_id"; }

// Lookup, store and clear must share this schema: libsecret matches entries on its name as well as
// on the "install" attribute, so renaming either would leave stored tokens unfound. The null-named
// attribute ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zelvane.DeviceCredentials",
      SECRET_SCHEMA_NONE,
      {{"install", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// The outcome of one Secret Service call: `ok` false when no Secret Service answered.
struct ServiceAnswer {
  bool ok = false;
  std::optional<std::string> value;
};

ServiceAnswer service_lookup(const std::string& install_id) {
  GError* err = nullptr;
  gchar* pw =
      secret_password_lookup_sync(schema(), nullptr, &err, "install", install_id.c_str(), nullptr);
  ServiceAnswer a;
  // An error means the service gave no usable answer, so `ok` stays false. A null password without
  // an error means it answered but holds no entry, which leaves `ok` true and `value` empty.
  if (err != nullptr) {
    g_error_free(err);
    return a;
  }
  a.ok = true;
  if (pw != nullptr) {
    a.value = std::string(pw);
    secret_password_free(pw);
  }
  return a;
}

bool service_store(const std::string& install_id, const std::string& token) {
  GError* err = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                               "Zelvane device credentials", token.c_str(), nullptr,
                                               &err, "install", install_id.c_str(), nullptr);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  return stored != FALSE;
}

bool service_clear(const std::string& install_id) {
  GError* err = nullptr;
  // The call's own result only says whether something was removed, so it is ignored: having
  // nothing to remove still counts as reached.
  secret_password_clear_sync(schema(), nullptr, &err, "install", install_id.c_str(), nullptr);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  return true;
}

// The fallback file: {"<install id>": "<refresh token>", ...}, owner-only.
Record read_fallback() {
  // A missing, unparsable or non-object file reads as an empty object, so callers can search and
  // index the result without checking its type.
  auto text = core::read_file(detail::fallback_path());
  if (!text) return Record::object();
  auto parsed = core::parse_record(*text);
  return parsed && parsed->is_object() ? *parsed : Record::object();
}

void write_fallback(const Record& data) { core::_atomic_write_json(detail::fallback_path(), data); }

std::string new_uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("no random bytes");
  // Sets the version 4 and variant bits that a random UUID must carry, keeping the other bits:
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Held across both the read and the creation of the id, so two threads on first use cannot end up
// with different ids.
std::mutex install_mu;

}  // namespace

namespace detail {
std::string fallback_path() { return (state_dir() / "keystore.json").string(); }
}  // namespace detail

std::string install_uuid() {
  std::lock_guard lock(install_mu);
  if (auto text = core::read_file(install_id_path())) {
    std::string id = core::strip(*text);
    // A blank file counts as no id, and a new one is then made and written over it.
    if (!id.empty()) return id;
  }
  core::make_private_dir(state_dir());
  std::string id = new_uuid4();
  core::write_file_atomic(install_id_path(), id, {.sync = true, .mode = 0600});
  return id;
}

std::optional<std::string> try_recover(const std::string& install_id) {
  ServiceAnswer a = service_lookup(install_id);
  if (a.ok && a.value && !a.value->empty()) return a.value;
  // A token stored while no Secret Service answered lives in the fallback file.
  Record f = read_fallback();
  auto it = f.find(install_id);
  if (it != f.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return std::nullopt;
}

void store_refresh_token(const std::string& install_id, const std::string& refresh_token) {
  Record f = read_fallback();
  // The file copy is erased only after the service has accepted the token, so a failed store never
  // loses it. Entries of other ids stay in the file.
  if (service_store(install_id, refresh_token)) {
    if (f.contains(install_id)) {
      f.erase(install_id);
      write_fallback(f);
    }
    return;
  }
  f[install_id] = refresh_token;
  write_fallback(f);
}

ClearResult clear_all(const std::string& install_id, std::string_view /*reason*/) {
  ClearResult r;
  r.keyring_reached = service_clear(install_id);
  std::error_code ec;
  // True when the file exists, even if it holds no token for this id; with `ec` passed, a failed
  // check gives false instead of throwing.
  r.fallback_in_use = fs::exists(detail::fallback_path(), ec);
  Record f = read_fallback();
  if (f.contains(install_id)) {
    f.erase(install_id);
    write_fallback(f);
    r.fallback_held_token = true;
  }
  return r;
}

}  // namespace keystore

}  // namespace zv::outside::auth
