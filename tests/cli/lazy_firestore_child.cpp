// A program linked against libzv_core.so alone that writes and reads one document: the Firestore
// client it calls is the module the core opens on first use. Prints whether gRPC was mapped
// before the first call and after it, and the value it read back; a failure's text goes to
// standard error with exit status 3.
//   zvtest_lazy_firestore_child <emulator host> <project>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "cloud/firestore/client.hpp"

namespace {

bool grpc_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libgrpc") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::printf("before: %d\n", grpc_mapped() ? 1 : 0);
  try {
    zv::cloud::FirestoreClient db(
        zv::cloud::FirestoreOptions{.project = argv[2], .emulator_host = argv[1]});
    auto doc = db.document("lazy/one");
    doc.set(zv::Record{{"n", 7}});
    auto snap = doc.get();
    std::printf("read: %s\n", snap.data().dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  std::printf("after: %d\n", grpc_mapped() ? 1 : 0);
  return 0;
}
