#include "serve/run_context.hpp"

#include <filesystem>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "control/command_listener.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"

namespace zv::serve {

void setup_firestore_run(const std::string& uid, const std::string& research_id,
                         std::optional<control::PostFn> post, const std::string& run_id) {
  cloud::set_run_identity(uid, research_id);
  if (!run_id.empty() && !uid.empty() && !research_id.empty()) {
    try {
      std::filesystem::path dir = core::_queues_dir() / run_id;
      std::filesystem::create_directories(dir);
      core::write_file_atomic(dir / "owner.json",
                              core::dumps(Record{{"uid", uid}, {"researchId", research_id}}));
    } catch (const std::exception& e) {
      core::log(std::string("owner.json write failed: ") + e.what(), "WARN");
    }
  }
  if (cloud::_firebase_db.load() && !uid.empty() && !research_id.empty()) {
    control::_start_command_listener(uid, research_id,
                                     post ? std::move(*post) : control::loop_poster());
    core::log("Firestore bridge active: users/" + uid + "/researches/" + research_id);
  }
}

void teardown_firestore_run() {
  control::_stop_command_listener();
  cloud::clear_run_identity();
}

}  // namespace zv::serve
