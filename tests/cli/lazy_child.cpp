// A program linked against libzv_core.so alone that calls, through the core, a library the core
// opens on first use, and prints whether that library was mapped before the call and after it:
//   zvtest_lazy_child firestore <emulator host> <project>   writes and reads one document
//   zvtest_lazy_child duration <audio file>                 TagLib's duration read
//   zvtest_lazy_child keystore <install id>                 a keystore lookup (libsecret)
//   zvtest_lazy_child markdown <html>                       HTML to Markdown (libxml2)
// A failure's text goes to standard error with exit status 3.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "firebase/client.hpp"
#include "core/media.hpp"
#include "outside/auth.hpp"
#include "phases/extraction/html_to_markdown.hpp"

namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  const std::string library = what == "firestore"  ? "libgrpc"
                              : what == "duration" ? "libtag"
                              : what == "markdown" ? "libxml2"
                                                   : "libsecret";
  std::printf("before: %d\n", mapped(library) ? 1 : 0);
  try {
    if (what == "firestore" && argc > 3) {
      zv::firebase::FirestoreClient db(
          zv::firebase::FirestoreOptions{.project = argv[3], .emulator_host = argv[2]});
      auto doc = db.document("lazy/one");
      doc.set(zv::Record{{"n", 7}});
      std::printf("read: %s\n", doc.get().data().dump().c_str());
    } else if (what == "duration") {
      auto d = zv::core::detail::header_duration_sec(argv[2]);
      std::printf("read: %.3f\n", d.value_or(-1));
    } else if (what == "markdown") {
      std::printf("read: %s\n", zv::phases::html_to_markdown(argv[2]).c_str());
    } else if (what == "keystore") {
      auto token = zv::outside::auth::keystore::try_recover(argv[2]);
      std::printf("read: %s\n", token.value_or("none").c_str());
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  std::printf("after: %d\n", mapped(library) ? 1 : 0);
  return 0;
}
