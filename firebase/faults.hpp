// A test seam in the client's request path: the next calls of one RPC method fail with a chosen
// status, either before the request is sent (nothing reaches the store) or after the reply came
// back (the call took effect in the store, and the caller still sees the failure, as when a
// reply is lost on the way). Process-wide; nothing is armed unless a test arms it.
#pragma once

#include <string>
#include <string_view>

#include "firebase/status.hpp"

namespace zv::firebase {

enum class FaultWhen { before_send, after_reply };

// The next `count` calls of `method` ("Commit", "BatchGetDocuments", "RunQuery",
// "BeginTransaction") fail with `code` at `when`. Arming the same method and moment again
// replaces the count.
void inject_fault(std::string method, StatusCode code, int count = 1,
                  FaultWhen when = FaultWhen::before_send);
// The next `count` calls of `method` hang before the request is sent, until `release_hangs` or
// `clear_faults` (a store that takes the request and never answers); then they go on as usual.
void inject_hang(std::string method, int count = 1);
// Lets every hanging call go on.
void release_hangs();
// The calls of `method` hanging right now.
int hanging(std::string_view method);
// Disarms every fault and lets the hanging calls go on.
void clear_faults();
// The calls of `method` that an armed fault failed so far (since the last clear).
int faults_fired(std::string_view method);

namespace detail {
// Throws the armed failure of `method` at `when`, consuming one of its count.
void check_fault(std::string_view method, FaultWhen when);
}  // namespace detail

}  // namespace zv::firebase
