// zv-apps: the per-user installer of Zelvane. It keeps each version in a folder of its own
// under the applications folder and switches a link between them, so an upgrade or a failed
// one never leaves the user without a working program:
//
//   <apps>/zelvane            -> .zelvane-<version>        (the current version)
//   <apps>/.zelvane-<version>/bin/...                      (launcher, core, plug-ins)
//   <apps>/.zelvane-<version>/zv-apps.json                 {"backend": "tar", "version", "sha256"}
//   <apps>/.zelvane-<version>/bin/.vx-supervisor.env  -> <apps>/.zelvane-data/.vx-supervisor.env
//   <apps>/.zelvane-<version>/bin/queues              -> <apps>/.zelvane-data/queues
//   <apps>/.zelvane-<version>/bin/logs                -> <apps>/.zelvane-data/logs
//   <apps>/zv-apps/bin/zv-apps                             (this program)
//   ~/.local/bin/zelvane      -> <apps>/zelvane/bin/zelvane
//
// <apps> is $ZV_APPS_HOME, else ~/.local/share/zv-apps. Archives come from the package index
// ($VX_PACKAGE_INDEX_URL): GET /pypi/<package>/json names the newest version in info.version
// and lists its files in "urls" with "url" and "digests.sha256". It links only system
// libraries (libcurl, libcrypto) and runs one program by name: tar.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kApp = "zelvane";
constexpr const char* kMetadata = "zv-apps.json";
constexpr const char* kBackend = "tar";
constexpr const char* kDefaultIndex = "https://pypi.org";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

fs::path home() {
  std::string h = env_or("HOME", "");
  if (h.empty()) throw Failure("HOME is not set");
  return h;
}

fs::path apps_home() {
  std::string a = env_or("ZV_APPS_HOME", "");
  return a.empty() ? home() / ".local" / "share" / "zv-apps" : fs::path(a);
}

std::string arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

std::string archive_name(const std::string& package, const std::string& version) {
  return package + "-" + version + "-linux-" + arch() + ".tar.gz";
}

fs::path version_dir(const std::string& package, const std::string& version) {
  return apps_home() / ("." + package + "-" + version);
}

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << text;
  if (!o.flush()) throw Failure("cannot write " + p.string());
}

// A link made beside `at` and renamed over it: whoever follows `at` sees the old target or the
// new one, never nothing.
void switch_link(const fs::path& at, const fs::path& target) {
  fs::path tmp = at.parent_path() / ("." + at.filename().string() + ".link-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp);
  if (::rename(tmp.c_str(), at.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    throw Failure("cannot switch " + at.string() + ": " + std::strerror(err));
  }
}

struct Run {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
};

// Runs `argv` (a bare name is looked up on PATH), its output captured or passed through.
Run run(const std::vector<std::string>& argv, bool capture,
        const std::map<std::string, std::string>& env = {}, int limit_s = 0) {
  int fds[2] = {-1, -1};
  if (capture && ::pipe(fds) != 0) throw Failure("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw Failure("fork failed");
  if (pid == 0) {
    if (capture) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "zv-apps: cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  Run r;
  if (capture) {
    ::close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    char buf[8192];
    for (;;) {
      int wait_ms = -1;
      if (limit_s > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::kill(pid, SIGKILL);
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      r.out.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string sha256_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

size_t to_string_cb(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
size_t to_file_cb(char* data, size_t size, size_t n, void* user) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(user)) * size;
}

// GET `url` into `body` or the file `to`; throws on a transport failure or a status other than 200.
void http_get(const std::string& url, std::string* body, const fs::path* to = nullptr) {
  CURL* c = curl_easy_init();
  if (c == nullptr) throw Failure("curl_easy_init failed");
  std::FILE* f = nullptr;
  if (to != nullptr) {
    f = std::fopen(to->c_str(), "wb");
    if (f == nullptr) {
      curl_easy_cleanup(c);
      throw Failure("cannot write " + to->string());
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zv-apps/" ZV_APPS_VERSION);
  if (f != nullptr) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_string_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  }
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (f != nullptr && std::fclose(f) != 0 && rc == CURLE_OK) throw Failure("cannot write " + to->string());
  if (rc != CURLE_OK) throw Failure(url + ": " + curl_easy_strerror(rc));
  if (code != 200) throw Failure(url + ": HTTP " + std::to_string(code));
}

struct Release {
  std::string version, url, sha256;
};

// What the index announces for `package`: the newest version and its archive for this machine.
Release announced(const std::string& package) {
  std::string base = env_or("VX_PACKAGE_INDEX_URL", kDefaultIndex);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string body;
  http_get(base + "/pypi/" + package + "/json", &body);
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("info") || !doc["info"].is_object() ||
      !doc["info"].value("version", json()).is_string())
    throw Failure("the package index's document for " + package + " names no version");
  Release r;
  r.version = doc["info"]["version"].get<std::string>();
  const std::string want = archive_name(package, r.version);
  for (const auto& f : doc.value("urls", json::array())) {
    if (!f.is_object() || f.value("filename", "") != want) continue;
    r.url = f.value("url", "");
    if (f.contains("digests") && f["digests"].is_object()) r.sha256 = f["digests"].value("sha256", "");
  }
  if (r.url.empty()) throw Failure("the package index lists no " + want);
  if (r.sha256.empty()) throw Failure("the package index gives no sha256 digest for " + want);
  if (r.url.rfind("http", 0) != 0) r.url = base + (r.url.front() == '/' ? "" : "/") + r.url;
  return r;
}

// Downloads the announced archive and checks it against the index's digest.
fs::path fetch_verified(const Release& rel, const std::string& package) {
  fs::create_directories(apps_home());
  fs::path to = apps_home() / ("." + archive_name(package, rel.version) + ".download-" + std::to_string(::getpid()));
  try {
    http_get(rel.url, nullptr, &to);
    std::string got = sha256_file(to);
    if (got != rel.sha256)
      throw Failure("the archive's sha256 " + got + " is not the index's " + rel.sha256 + " — not installed");
  } catch (...) {
    std::error_code ec;
    fs::remove(to, ec);
    throw;
  }
  return to;
}

// Unpacks `archive` into `<apps>/.<package>-unpack-<pid>.partial`; its VERSION file names it.
std::pair<fs::path, std::string> unpack(const fs::path& archive, const std::string& package) {
  fs::path partial = apps_home() / ("." + package + "-unpack-" + std::to_string(::getpid()) + ".partial");
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::create_directories(partial);
  Run t = run({kBackend, "-xzf", archive.string(), "-C", partial.string(), "--strip-components=1",
               "--no-same-owner"},
              true);
  if (t.status != 0) {
    fs::remove_all(partial, ec);
    throw Failure("tar could not unpack " + archive.string() + ": " + trim(t.out));
  }
  auto v = read_text(partial / "VERSION");
  std::string version = v ? trim(*v) : "";
  if (version.empty() || version.find('/') != std::string::npos) {
    fs::remove_all(partial, ec);
    throw Failure(archive.string() + " holds no VERSION file: not a " + package + " archive");
  }
  return {partial, version};
}

// Whether `text` names version `v` as "v<v>" standing on its own.
bool names_version(const std::string& text, const std::string& v) {
  const std::string needle = "v" + v;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    bool left = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '.');
    bool right = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '.');
    if (left && right) return true;
  }
  return false;
}

// The unpacked program must start and report the version it is installed as.
void verify_program(const fs::path& partial, const std::string& version) {
  fs::path exe = partial / "bin" / kApp;
  if (!fs::is_regular_file(exe)) throw Failure("the archive holds no bin/" + std::string(kApp));
  fs::path scratch = partial / ".verify-home";
  fs::create_directories(scratch);
  // A home of its own and an index that refuses at once: the check touches nothing of the user's.
  Run r = run({exe.string(), "--version"}, true,
              {{"HOME", scratch.string()}, {"VX_PACKAGE_INDEX_URL", "http://127.0.0.1:9"}}, 60);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (r.status != 0 || !names_version(r.out, version))
    throw Failure("the unpacked bin/" + std::string(kApp) + " --version does not report v" + version +
                  " (exit " + std::to_string(r.status) + "): " + trim(r.out));
}

// The version that <apps>/zelvane leads to, or empty.
std::string current_version() {
  auto text = read_text(apps_home() / kApp / kMetadata);
  if (!text) return {};
  json doc = json::parse(*text, nullptr, false);
  return doc.is_object() ? doc.value("version", "") : "";
}

// The folders that the executable of a running process lies in.
bool in_use(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  const std::string prefix = (ec ? dir : real).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code rec;
    fs::path exe = fs::read_symlink(e.path() / "exe", rec);
    if (!rec && exe.string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Versions of `package` other than `keep` whose programs no process runs.
void drop_old_versions(const std::string& package, const std::string& keep) {
  std::error_code ec;
  const std::string stem = "." + package + "-";
  for (const auto& e : fs::directory_iterator(apps_home(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem, 0) != 0 || !e.is_directory() || e.is_symlink()) continue;
    const std::string v = name.substr(stem.size());
    if (v == keep || v == "data" || v.find('.') == std::string::npos || name.ends_with(".partial")) continue;
    if (!fs::is_regular_file(e.path() / kMetadata)) continue;
    if (in_use(e.path())) continue;
    fs::remove_all(e.path(), ec);
  }
}

// Copies the installer that came with a version over the one in <apps>/zv-apps/bin.
void refresh_self(const fs::path& version_folder) {
  fs::path src = version_folder / "bin" / "zv-apps";
  if (!fs::is_regular_file(src)) return;
  fs::path dir = apps_home() / "zv-apps" / "bin";
  fs::create_directories(dir);
  fs::path tmp = dir / (".zv-apps.new-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec || ::rename(tmp.c_str(), (dir / "zv-apps").c_str()) != 0) fs::remove(tmp, ec);
}

// Installs `archive`, expected to hold `expect` when given: unpacked and checked beside the
// current version, then switched to by one rename. Any failure before the switch removes what
// it unpacked and leaves the current version as it was.
int install_archive(const fs::path& archive, const std::string& sha256, const std::string& expect) {
  fs::create_directories(apps_home());
  auto [partial, version] = unpack(archive, kApp);
  std::error_code ec;
  try {
    if (!expect.empty() && version != expect)
      throw Failure("the archive holds version " + version + ", the index announced " + expect);
    verify_program(partial, version);
    // Data that every version shares.
    const fs::path data = apps_home() / ("." + std::string(kApp) + "-data");
    fs::create_directories(data / "queues");
    fs::create_directories(data / "logs");
    fs::permissions(data, fs::perms::owner_all, ec);
    fs::remove_all(partial / "bin" / "queues", ec);
    fs::remove_all(partial / "bin" / "logs", ec);
    fs::remove(partial / "bin" / ".vx-supervisor.env", ec);
    fs::create_symlink(data / "queues", partial / "bin" / "queues");
    // The service's logs and those the plug-ins write beside the program: the service runs in
    // <apps>/zelvane/bin, so they land here whichever version runs.
    fs::create_symlink(data / "logs", partial / "bin" / "logs");
    fs::create_symlink(data / ".vx-supervisor.env", partial / "bin" / ".vx-supervisor.env");
    json meta = {{"backend", kBackend}, {"version", version}, {"sha256", sha256},
                 {"archive", archive.filename().string()}};
    write_text(partial / kMetadata, meta.dump() + "\n");
    fs::remove(partial / "install.sh", ec);
  } catch (...) {
    fs::remove_all(partial, ec);
    throw;
  }
  // Beside the current version: a reinstall of the same version moves the old copy aside first.
  const fs::path target = version_dir(kApp, version);
  fs::path aside;
  if (fs::exists(target, ec)) {
    aside = apps_home() / ("." + std::string(kApp) + "-" + version + ".replaced-" + std::to_string(::getpid()));
    fs::rename(target, aside);
  }
  fs::rename(partial, target);
  switch_link(apps_home() / kApp, target.filename());
  if (!aside.empty()) fs::remove_all(aside, ec);
  // The user's command.
  const fs::path user_bin = home() / ".local" / "bin";
  fs::create_directories(user_bin);
  switch_link(user_bin / kApp, apps_home() / kApp / "bin" / kApp);
  refresh_self(target);
  drop_old_versions(kApp, version);
  std::printf("zv-apps: %s %s installed (%s)\n", kApp, version.c_str(), target.string().c_str());
  return 0;
}

int cmd_install(const std::string& archive) {
  fs::path a = fs::absolute(archive);
  if (!fs::is_regular_file(a)) throw Failure("no archive at " + a.string());
  return install_archive(a, sha256_file(a), "");
}

int cmd_upgrade(const std::string& package) {
  if (package != kApp) throw Failure("only " + std::string(kApp) + " is installed by zv-apps");
  if (current_version().empty()) throw Failure(std::string(kApp) + " is not installed");
  Release rel = announced(kApp);
  if (rel.version == current_version()) {
    std::printf("zv-apps: %s %s is already the newest\n", kApp, rel.version.c_str());
    return 0;
  }
  std::printf("zv-apps: upgrading %s %s -> %s\n", kApp, current_version().c_str(), rel.version.c_str());
  std::fflush(stdout);
  fs::path archive = fetch_verified(rel, kApp);
  int rc = 1;
  try {
    rc = install_archive(archive, rel.sha256, rel.version);
  } catch (...) {
    std::error_code ec;
    fs::remove(archive, ec);
    throw;
  }
  std::error_code ec;
  fs::remove(archive, ec);
  return rc;
}

int cmd_uninstall(const std::string& package) {
  if (package != kApp) throw Failure("only " + std::string(kApp) + " is installed by zv-apps");
  std::error_code ec;
  const fs::path user_link = home() / ".local" / "bin" / kApp;
  if (fs::is_symlink(user_link, ec) && fs::read_symlink(user_link, ec) == apps_home() / kApp / "bin" / kApp)
    fs::remove(user_link, ec);
  fs::remove(apps_home() / kApp, ec);
  const std::string stem = "." + std::string(kApp) + "-";
  int removed = 0;
  for (const auto& e : fs::directory_iterator(apps_home(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem, 0) != 0 || name == stem + "data" || e.is_symlink()) continue;
    fs::remove_all(e.path(), ec);
    ++removed;
  }
  std::printf("zv-apps: %s removed (%d version folder(s)); kept %s\n", kApp, removed,
              (apps_home() / (stem + "data")).string().c_str());
  return 0;
}

int cmd_list() {
  std::string v = current_version();
  if (v.empty()) {
    std::printf("nothing installed in %s\n", apps_home().string().c_str());
    return 0;
  }
  std::printf("%s %s  (%s)\n", kApp, v.c_str(), version_dir(kApp, v).string().c_str());
  return 0;
}

// Runs a package's program, fetched through the index on first use (digest checked).
int cmd_run(const std::string& package, const std::vector<std::string>& args) {
  if (package.empty() || package.find('/') != std::string::npos) throw Failure("no such package: " + package);
  fs::path dir;
  try {
    Release rel = announced(package);
    dir = version_dir(package, rel.version);
    if (!fs::is_regular_file(dir / "bin" / package)) {
      fs::path archive = fetch_verified(rel, package);
      std::pair<fs::path, std::string> got;
      try {
        got = unpack(archive, package);
      } catch (...) {
        std::error_code ec;
        fs::remove(archive, ec);
        throw;
      }
      std::error_code ec;
      fs::remove(archive, ec);
      if (got.second != rel.version) {
        fs::remove_all(got.first, ec);
        throw Failure("the archive holds version " + got.second + ", the index announced " + rel.version);
      }
      fs::remove_all(dir, ec);
      fs::rename(got.first, dir);
    }
  } catch (const Failure& f) {
    // Offline: the newest copy fetched before, if any.
    std::error_code ec;
    std::string best;
    for (const auto& e : fs::directory_iterator(apps_home(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("." + package + "-", 0) == 0 && fs::is_regular_file(e.path() / "bin" / package) &&
          name > best)
        best = name;
    }
    if (best.empty()) throw;
    std::fprintf(stderr, "zv-apps: %s — running the copy fetched before\n", f.what());
    dir = apps_home() / best;
  }
  std::vector<std::string> argv = {(dir / "bin" / package).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(stdout);
  ::execv(cargs[0], cargs.data());
  throw Failure("cannot run " + argv[0] + ": " + std::strerror(errno));
}

int usage() {
  std::fprintf(stderr,
               "usage: zv-apps --version\n"
               "       zv-apps environment --value ZV_APPS_HOME\n"
               "       zv-apps install <archive>\n"
               "       zv-apps upgrade zelvane\n"
               "       zv-apps uninstall zelvane\n"
               "       zv-apps run <package> [args...]\n"
               "       zv-apps list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const std::string& cmd = a[0];
    if (cmd == "--version") {
      std::printf("zv-apps %s\n", ZV_APPS_VERSION);
      return 0;
    }
    if (cmd == "environment" && a.size() == 3 && a[1] == "--value") {
      if (a[2] != "ZV_APPS_HOME") {
        std::fprintf(stderr, "zv-apps: unknown setting %s\n", a[2].c_str());
        return 2;
      }
      std::printf("%s\n", apps_home().string().c_str());
      return 0;
    }
    if (cmd == "install" && a.size() == 2) return cmd_install(a[1]);
    if (cmd == "upgrade" && a.size() == 2) return cmd_upgrade(a[1]);
    if (cmd == "uninstall" && a.size() == 2) return cmd_uninstall(a[1]);
    if (cmd == "list" && a.size() == 1) return cmd_list();
    if (cmd == "run" && a.size() >= 2) return cmd_run(a[1], std::vector<std::string>(a.begin() + 2, a.end()));
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv-apps: %s\n", e.what());
    return 1;
  }
}
