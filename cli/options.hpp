// The command line's options: the parser and the record it fills.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::cli {

// One field per option; flags are false and value options empty when absent.
struct Options {
  bool show_help = false;
  std::optional<std::string> topic;
  std::vector<std::string> pdf;
  std::optional<std::string> brief_file;
  std::optional<std::string> email;
  std::optional<std::string> api_key;
  bool verbose = false;
  bool pair = false;
  bool login = false;
  std::optional<std::string> resume;
  bool serve = false;
  std::optional<long long> port;
  long long worker_id = 1;
  bool resurrect = false;
  bool retire = false;
  bool restart = false;
  bool unpair = false;
  bool deep = false;
  bool daemon_loop = false;
  std::optional<std::string> env_file;
  bool doctor = false;
  bool update = false;
  bool uninstall = false;
  bool show_version = false;
};

struct UsageError {
  std::string message;
};

// Parses the words after the program name. Options and the topic come in any order; a value
// follows its option as the next word or after "="; a long option may be cut to any prefix
// that names one option; "--" ends the options.
std::variant<Options, UsageError> parse_options(const std::vector<std::string>& args);

// "usage: <prog> [-h] [--pdf PDF] ..." wrapped to the terminal-independent width of 80.
std::string usage_text(std::string_view prog);

// The usage text and "<prog>: error: <message>" as written to standard error.
std::string usage_error_text(std::string_view prog, std::string_view message);

}  // namespace zv::cli
