#include "core/device_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace fs = std::filesystem;

CachedText _device_id;
CachedText _device_paired_uid;

std::optional<std::string> CachedText::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void CachedText::set(std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

namespace detail {

fs::path config_lock_path() {
  fs::path p = core::RESEARCH_CONFIG_PATH;
  p += ".lock";
  return p;
}

fs::path config_corrupt_path() {
  fs::path p = core::RESEARCH_CONFIG_PATH;
  p += ".corrupt";
  return p;
}

std::string device_id_host_part(const std::string& host) {
  // One "-" for every character outside a-z, 0-9 and "-" (a code point, not a byte).
  std::string lowered = core::to_lower_ascii(host);
  std::string out;
  for (size_t i = 0; i < lowered.size();) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    i += len;
  }
  out = core::strip(out, "-");
  if (out.empty()) out = "device";
  return out.substr(0, 30);
}

}  // namespace detail

namespace {

// The file's text, or none when it does not exist. Throws when it exists but cannot be read.
std::optional<std::string> read_config_text() {
  if (!fs::exists(core::RESEARCH_CONFIG_PATH)) return std::nullopt;
  FileReadError error;
  auto text = core::read_file_or_error(core::RESEARCH_CONFIG_PATH, error);
  if (!text)
    throw std::runtime_error(fmt::format("cannot read {} ({}: {})",
                                         core::RESEARCH_CONFIG_PATH.string(), error.call,
                                         std::generic_category().message(error.err)));
  return text;
}

// The common read of the loaders: none when the file does not exist (the existence test
// throws through); throws when it cannot be read or parsed.
std::optional<Record> read_config() {
  auto text = read_config_text();
  if (!text) return std::nullopt;
  auto parsed = core::parse_record(*text);
  if (!parsed) throw std::runtime_error("research_config.json is not valid JSON");
  return parsed;
}

// A top-level object, or throws (a JSON value of any other kind is unusable).
const Record& as_object(const Record& v) {
  if (!v.is_object()) throw std::runtime_error("research_config.json does not hold an object");
  return v;
}

// A text key as the loaders read it: missing or null is "", anything but text throws.
std::string text_key(const Record& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " is not a string");
  return core::strip(it->get_ref<const std::string&>());
}

std::optional<std::string> cached_load(CachedText& cache, const char* key) {
  if (auto v = cache.get(); v && !v->empty()) return v;
  if (!fs::exists(core::RESEARCH_CONFIG_PATH)) return std::nullopt;
  try {
    auto cfg = read_config();
    if (!cfg) return std::nullopt;  // vanished between the two looks
    std::string v = text_key(as_object(*cfg), key);
    cache.set(v.empty() ? std::nullopt : std::optional<std::string>(v));
    return cache.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Holds the writers' advisory lock for its lifetime.
class ConfigLock {
 public:
  ConfigLock() {
    core::make_private_dir(core::RESEARCH_CONFIG_PATH.parent_path());
    fs::path p = detail::config_lock_path();
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + p.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // A file system that gives no locks (ENOLCK, ENOSYS, EINVAL...): writing unlocked beats
      // failing every config write; the writes stay atomic, only two writers may race.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true))
        log("Config lock unavailable (" + std::string(std::strerror(errno)) + ": " + p.string() +
                ") — writing the config without it",
            "WARN");
      break;
    }
  }
  ~ConfigLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  int fd_ = -1;
};

// The writers' starting object: the file's object, or an empty one. Call with the lock held.
// A file that exists but does not hold a JSON object is kept byte for byte beside it before
// the caller replaces it, so the keys it held can still be recovered by hand. One that exists
// but cannot be read (permissions, an I/O error) may still hold the pairing: the write is
// refused and the file left as it is.
Record writer_base() {
  std::optional<std::string> text;
  try {
    text = read_config_text();
  } catch (const fs::filesystem_error&) {
    throw;  // the existence test itself failed
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + " — not writing the configuration over it");
  }
  if (!text) return Record::object();
  auto parsed = core::parse_record(*text);
  if (parsed && parsed->is_object()) return *parsed;
  fs::path corrupt = detail::config_corrupt_path();
  core::write_file_atomic(corrupt, *text, {.sync = true, .mode = 0600});
  log(fmt::format("[config] {} does not hold a JSON object — kept its bytes as {} and rewriting it "
                  "from an empty configuration",
                  core::RESEARCH_CONFIG_PATH.string(), corrupt.string()),
      "WARN");
  return Record::object();
}

bool is_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A JSON value as an integer the way the worker count reads it; none when it does not convert.
std::optional<long long> to_integer(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v.is_string()) return core::parse_decimal_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string random_hex6() {
  std::array<unsigned char, 3> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("no random bytes");
  return fmt::format("{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
}

}  // namespace

void _atomic_write_json(const fs::path& path, const Record& data) {
  if (path.has_parent_path()) core::make_private_dir(path.parent_path());
  // A failure of the fsync alone is ignored: the data went to the file, only its flush to the
  // disk could not be confirmed.
  core::write_file_atomic(path, core::dumps_indented(data, 2),
                          {.sync = true, .sync_may_fail = true, .mode = 0600});
}

std::optional<std::string> load_device_id() { return cached_load(_device_id, "deviceId"); }

std::optional<std::string> load_paired_uid() {
  return cached_load(_device_paired_uid, "pairedUid");
}

std::optional<std::string> load_poll_secret() {
  if (!fs::exists(core::RESEARCH_CONFIG_PATH)) return std::nullopt;
  try {
    auto cfg = read_config();
    if (!cfg) return std::nullopt;
    std::string v = text_key(as_object(*cfg), "pollSecret");
    if (v.empty()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> _config_device_id_uncached() {
  try {
    auto text = core::read_file(core::RESEARCH_CONFIG_PATH);
    if (!text) return std::nullopt;
    auto cfg = core::parse_record(*text);
    if (!cfg) return std::nullopt;
    if (!truthy(*cfg)) return std::nullopt;  // an empty or false top level counts as {}
    if (!cfg->is_object()) return std::nullopt;
    auto it = cfg->find("deviceId");
    if (it == cfg->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool _sharer_rehydration_enabled() {
  if (auto env = core::env_value("ENABLE_SHARER_REHYDRATION")) {
    std::string v = core::to_lower_ascii(core::strip(*env));
    if (!v.empty()) return !(v == "0" || v == "false" || v == "off" || v == "no");
  }
  try {
    auto cfg = read_config();
    if (cfg && cfg->is_object()) {
      auto it = cfg->find("enableSharerRehydration");
      if (it != cfg->end() && !it->is_null()) return truthy(*it);
    }
  } catch (const std::exception&) {
  }
  return true;
}

void save_user_mode_state(const std::string& device_id, const std::string& paired_uid,
                          const std::string& poll_secret) {
  {
    ConfigLock lock;
    Record cfg = writer_base();
    cfg["authMode"] = "user";
    cfg["deviceId"] = device_id;
    cfg["pairedUid"] = paired_uid;
    cfg["pollSecret"] = poll_secret;
    _atomic_write_json(core::RESEARCH_CONFIG_PATH, cfg);
  }
  _device_id.set(device_id);
  _device_paired_uid.set(paired_uid);
}

void save_device_config(const std::optional<std::string>& device_id,
                        const std::optional<std::string>& paired_uid) {
  ConfigLock lock;
  Record cfg = writer_base();
  if (is_nonempty(device_id)) {
    cfg["deviceId"] = *device_id;
    _device_id.set(*device_id);
  }
  if (is_nonempty(paired_uid)) {
    cfg["pairedUid"] = *paired_uid;
    _device_paired_uid.set(*paired_uid);
  }
  _atomic_write_json(core::RESEARCH_CONFIG_PATH, cfg);
}

int load_worker_count() {
  if (!fs::exists(core::RESEARCH_CONFIG_PATH)) return 1;
  try {
    auto cfg = read_config();
    if (!cfg) return 1;
    const Record& obj = as_object(*cfg);
    auto it = obj.find("workerCount");
    if (it == obj.end() || it->is_null()) return 1;
    auto n = to_integer(*it);
    if (!n) return 1;
    return static_cast<int>(std::clamp<long long>(*n, 1, std::numeric_limits<int>::max()));
  } catch (const std::exception&) {
    return 1;
  }
}

void save_worker_count(long long n) {
  long long value = std::clamp<long long>(n, 1, std::numeric_limits<int>::max());
  ConfigLock lock;
  Record cfg = writer_base();
  cfg["workerCount"] = value;
  _atomic_write_json(core::RESEARCH_CONFIG_PATH, cfg);
}

void clear_paired_uid() {
  _device_paired_uid.reset();
  if (!fs::exists(core::RESEARCH_CONFIG_PATH)) return;
  std::optional<ConfigLock> lock;
  try {
    lock.emplace();
  } catch (const std::exception& e) {
    log(std::string("Could not clear pairedUid from config: ") + e.what(), "WARN");
    return;
  }
  Record cfg;
  try {
    auto read = read_config();
    if (!read || !read->is_object()) return;
    cfg = std::move(*read);
  } catch (const std::exception&) {
    return;
  }
  if (!cfg.contains("pairedUid")) return;
  cfg.erase("pairedUid");
  try {
    _atomic_write_json(core::RESEARCH_CONFIG_PATH, cfg);
  } catch (const std::exception& e) {
    log(std::string("Could not clear pairedUid from config: ") + e.what(), "WARN");
  }
}

std::string generate_device_id() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::string id = detail::device_id_host_part(host.data()) + "-" + random_hex6();
  save_device_config(id, std::nullopt);
  return id;
}

void _migrate_state_to_home() {
  try {
    core::make_state_dir();
  } catch (const std::exception&) {
    return;
  }
  fs::path old_dir;
  try {
    old_dir = fs::path(_launcher_path()).parent_path();
  } catch (const std::exception&) {
    return;
  }
  detail::migrate_state_from(old_dir);
}

namespace detail {

void migrate_state_from(const fs::path& old_dir) {
  fs::path state = core::_STATE_DIR;
  try {
    if (fs::equivalent(fs::canonical(old_dir), fs::canonical(state))) return;
  } catch (const std::exception&) {
  }
  for (const char* name : {"research_config.json", "pipe_config.json", "run_analytics.json"}) {
    try {
      fs::path from = old_dir / name;
      fs::path to = state / name;
      if (!fs::exists(from) || fs::exists(to)) continue;
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) {  // another file system: copy, then delete
        fs::copy_file(from, to);
        fs::remove(from);
      }
      // The configuration holds the pairing secret: owner-only wherever it came from.
      if (std::string_view(name) == "research_config.json") {
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
      }
      log(fmt::format("[migrate] moved {} -> {}", name, state.string()), "INFO");
    } catch (const std::exception&) {
    }
  }
}

}  // namespace detail

}  // namespace zv::core
