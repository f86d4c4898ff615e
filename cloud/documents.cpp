/*
 * Builds the records for a research's documents and podcast audio and writes them below the
 * research document in Firestore. Both savers take the current client and run identity, give up
 * quietly if either is missing, and send the finished record through the healing write wrapper,
 * turning standard exceptions into a WARN line. The retry coroutine repeats the blocking document
 * save off the event loop, with waits in between, until one attempt succeeds or the list of waits
 * is used up.
 */
#include "cloud/documents.hpp"

#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "firebase/status.hpp"

namespace zv::cloud {

namespace {

// "<type>: <text>" and, for a store error, " [code=<NAME>]".
std::string sync_error_text(const std::exception& e) {
  // Store errors are tested first because they carry a status name that the general form below
  // would lose.
  if (const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e))
    return "FirestoreError: " + fe->message() + " [code=" + std::string(fe->status()) + "]";
  std::string type = detail::error_type_name(e);
  // Keeps only the part after the last "::", so "std::runtime_error" is logged as "runtime_error".
  if (auto at = type.rfind("::"); at != std::string::npos) type = type.substr(at + 2);
  return type + ": " + e.what();
}

// Shortest form of a wait in seconds: 1, 4, 16, 2.5.
std::string seconds_text(double s) {
  // A whole number survives the round trip through long long and prints without decimals; 2.5
  // comes back as 2, differs, and goes to float_text.
  if (static_cast<double>(static_cast<long long>(s)) == s)
    return std::to_string(static_cast<long long>(s));
  return core::float_text(s);
}

}  // namespace

namespace detail {

std::string kilobytes_text(double count) { return fmt::format("{:.0f} KB", count / 1024.0); }

std::string duration_text(long long seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds == 0) return "";
  // Minutes are not split into hours, and seconds are padded to two digits: 5 gives "0:05" and
  // 3600 gives "60:00".
  return fmt::format("{}:{:02d}", seconds / 60, seconds % 60);
}

Record document_record(const std::string& doc_type, const std::string& content,
                       const std::optional<std::string>& name, std::int64_t created_ms) {
  Record rec = Record::object();
  rec["id"] = doc_type;
  // An empty name counts as absent, so the record falls back to the document type plus ".md".
  rec["name"] = name && !name->empty() ? *name : doc_type + ".md";
  rec["type"] = doc_type;
  rec["content"] = content;
  rec["size"] = kilobytes_text(static_cast<double>(core::char_count(content)));
  rec["createdAt"] = created_ms;
  return rec;
}

Record audio_record(const std::string& audio_id, const std::string& name, long long duration_sec,
                    const std::optional<std::string>& audio_url, std::int64_t created_ms) {
  // Clamped here as well as in duration_text, because `durationSec` is stored as a number beside
  // the text and the two must agree.
  if (duration_sec < 0) duration_sec = 0;
  Record rec = Record::object();
  rec["id"] = audio_id;
  rec["name"] = name;
  rec["duration"] = duration_text(duration_sec);
  rec["durationSec"] = duration_sec;
  rec["createdAt"] = created_ms;
  if (audio_url) rec["audioUrl"] = *audio_url;
  return rec;
}

}  // namespace detail

bool save_document_to_firestore(const std::string& doc_type, const std::string& content,
                                const std::optional<std::string>& name) {
  auto db = _firebase_db.load();
  const RunIdentity id = current_run_identity();
  if (!db || !id.set()) return false;
  // Content that is blank after stripping is not written, so it can't replace a document saved
  // earlier. The stripped text serves only this test; the record gets `content` as passed.
  if (core::strip(content).empty()) return false;
  try {
    const Record rec = detail::document_record(doc_type, content, name, detail::now_ms());
    auto ref = db->document(research_doc_path(id.uid, id.research_id) + "/" +
                            kDocumentsCollection + "/" + doc_type);
    // The false asks for a plain set without merging, so fields of an older record don't linger.
    // The lambda borrows `ref` and `rec`, which live until the call returns.
    _grpc_write_with_heal([&] { ref.set(_be_payload(rec), false); }, "document " + doc_type);
    return true;
  } catch (const std::exception& e) {
    core::log("Failed to sync " + doc_type + ".md to Firestore: " + sync_error_text(e), "WARN");
    return false;
  }
}

asio::awaitable<bool> save_document_to_firestore_with_retry(std::string doc_type,
                                                            std::string content,
                                                            std::optional<std::string> name,
                                                            DocumentRetryOptions options) {
  const std::string tag = options.label ? *options.label : doc_type;
  // The default waits of 1, 4 and 16 seconds give four attempts and 21 seconds of waiting in
  // total.
  const size_t attempts = options.backoffs.size() + 1;
  for (size_t attempt = 1; attempt <= attempts; ++attempt) {
    // Copies the strings for every attempt, since the job is moved away and a later attempt needs
    // them again. The save reads the client and run identity anew each time, so a client that
    // connects during a wait is picked up.
    auto job = [doc_type, content, name] {
      return save_document_to_firestore(doc_type, content, name);
    };
    const bool saved = co_await core::run_blocking(std::move(job));
    if (saved) co_return true;
    // No wait follows the last attempt. Any false counts as a failed attempt, including one for a
    // missing client or blank content.
    if (attempt <= options.backoffs.size()) {
      const double backoff = options.backoffs[attempt - 1];
      core::log("[" + tag + "] Firestore document sync attempt " + std::to_string(attempt) +
                    " failed — retrying in " + seconds_text(backoff) + "s",
                "WARN");
      co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(backoff)));
    }
  }
  core::log("[" + tag + "] Firestore document sync FAILED after " + std::to_string(attempts) +
                " attempts — FE doc-reachable gate will not flip until next save attempt.",
            "ERROR");
  co_return false;
}

// Returns nothing, so a caller can't tell a skipped or failed write from a saved one; only a
// failed write leaves a log line.
void save_audio_to_firestore(const std::string& audio_id, const std::string& name,
                             long long duration_sec, const std::optional<std::string>& audio_url) {
  auto db = _firebase_db.load();
  const RunIdentity id = current_run_identity();
  if (!db || !id.set()) return;
  try {
    const Record rec =
        detail::audio_record(audio_id, name, duration_sec, audio_url, detail::now_ms());
    auto ref = db->document(research_doc_path(id.uid, id.research_id) + "/" + kAudiosCollection +
                            "/" + audio_id);
    _grpc_write_with_heal([&] { ref.set(_be_payload(rec), false); }, "audio " + audio_id);
  } catch (const std::exception& e) {
    core::log(std::string("Failed to sync audio to Firestore: ") + e.what(), "WARN");
  }
}

}  // namespace zv::cloud
