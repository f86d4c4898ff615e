// Takes worker <k>'s serving claim in a process of its own under the home folder it is given
// and writes the outcome to <report>: "held <own pid>", "refused <holder pid>" or
// "no_lock <errno>". A holder keeps the claim until it is killed (or a minute has passed).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/paths.hpp"
#include "core/serving_claim.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::alarm(60);
  zv::core::_init_profile_dir();
  using State = zv::core::ServingClaimOutcome::State;
  const auto claim = zv::core::_take_serving_claim(std::stoll(argv[1]));
  std::string word = claim.state == State::held      ? "held " + std::to_string(claim.holder_pid)
                     : claim.state == State::refused ? "refused " + std::to_string(claim.holder_pid)
                                                     : "no_lock " + std::to_string(claim.error);
  const std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 2;
  std::fputs(word.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), argv[2]);
  if (claim.state != State::held) return 0;
  while (true) ::pause();
}
