// Random names (other.h).
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "absl/strings/escaping.h"
#include "quorutils/other.h"

namespace quorutils {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> drawn(bytes);
  for (size_t filled = 0; filled < bytes;) {
    ssize_t n = getrandom(drawn.data() + filled, bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel randomness (a filter that refuses the call): a guessable token would be
      // worse than none, and waiting would never end.
      std::fprintf(stderr, "RandomHex: getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
  }
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(drawn.data()), drawn.size()));
}

}  // namespace quorutils
