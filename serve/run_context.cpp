#include "serve/run_context.hpp"

#include <filesystem>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"

namespace zv::serve {

namespace {

// The request time `owner.json` of the folder keeps for the same research, if any.
std::optional<std::int64_t> kept_request_ms(const std::filesystem::path& owner, const std::string& uid,
                                            const std::string& research_id) {
  try {
    const auto rec = core::parse_record(core::read_file(owner).value_or(""));
    if (!rec || !rec->is_object() || core::text_at(*rec, "uid") != uid ||
        core::text_at(*rec, "researchId") != research_id)
      return std::nullopt;
    const auto it = rec->find("requestMs");
    if (it == rec->end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) return std::nullopt;
    return it->get<std::int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void setup_firestore_run(const std::string& uid, const std::string& research_id,
                         std::optional<control::PostFn> post, const std::string& run_id,
                         std::optional<std::int64_t> request_ms) {
  cloud::set_run_identity(uid, research_id);
  if (!run_id.empty() && !uid.empty() && !research_id.empty()) {
    try {
      std::filesystem::path dir = core::_queues_dir() / run_id;
      if (!request_ms) request_ms = kept_request_ms(dir / "owner.json", uid, research_id);
      std::filesystem::create_directories(dir);
      Record owner{{"uid", uid}, {"researchId", research_id}};
      if (request_ms) owner["requestMs"] = *request_ms;
      core::write_file_atomic(dir / "owner.json", core::dumps(owner));
    } catch (const std::exception& e) {
      core::log(std::string("owner.json write failed: ") + e.what(), "WARN");
    }
  }
  if (cloud::_firebase_db.load() && !uid.empty() && !research_id.empty()) {
    control::_start_command_listener(uid, research_id, post ? std::move(*post) : control::loop_poster(),
                                     request_ms);
    core::log("Firestore bridge active: users/" + uid + "/researches/" + research_id);
  }
}

void teardown_firestore_run() {
  control::_stop_command_listener();
  cloud::clear_run_identity();
}

}  // namespace zv::serve
