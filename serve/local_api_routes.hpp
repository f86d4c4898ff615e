// The local API's routes, each run on the event loop: what the frame (local_api.cpp) calls once
// the path, its parameters and the body have passed its checks. A route's refusals are
// answers; anything it throws becomes 500 {"error": <text>}.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::serve::api {

struct Reply {
  int status = 200;
  Record body = Record::object();
  // Set for a file answer (the audio route): opened off the loop by the frame, and read by the
  // server as its client takes it.
  std::filesystem::path file;
  std::string media_type;
  std::string download_name;
};

// Path parameters in the route's order, each a plain name already; the JSON body when the
// route reads one (an object).
struct Call {
  std::vector<std::string> params;
  std::optional<Record> body;
};

Reply error_reply(int status, const std::string& text);

asio::awaitable<Reply> list_runs(Call call);
asio::awaitable<Reply> start_run(Call call);
asio::awaitable<Reply> get_run(Call call);
asio::awaitable<Reply> delete_run(Call call);
asio::awaitable<Reply> stop_run(Call call);
asio::awaitable<Reply> pause_run(Call call);
asio::awaitable<Reply> resume_run(Call call);
asio::awaitable<Reply> submit_feedback(Call call);
asio::awaitable<Reply> add_context(Call call);
asio::awaitable<Reply> update_config(Call call);
asio::awaitable<Reply> get_document(Call call);
asio::awaitable<Reply> get_audio(Call call);
asio::awaitable<Reply> get_queue_status(Call call);
asio::awaitable<Reply> health_check(Call call);

// The media type of an audio file by its lower-cased suffix.
std::string audio_media_type(const std::string& filename);
// A document's size as the run list shows it: characters / 1024, rounded half to even, " KB".
std::string document_size(std::size_t chars);

namespace detail {
// Runs off the loop right before a deletion's store cascade (a test holds it there); unset in
// the program.
extern std::function<void()> before_cascade;
// Runs off the loop right before a local resume hands its research over (a test lands a Stop or
// another process's run there); unset in the program.
extern std::function<void()> before_hand_over;
}  // namespace detail

}  // namespace zv::serve::api
