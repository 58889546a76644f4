// The control socket's requests (portal_v1/control.h), which any local user can send: the
// first byte picks who asks (root or a user), the rest is the request line. Behind it a
// registry with an instance of each of the two and an in-memory deny list. Every answer is
// "ok" or "error" first; only root changes the deny list, which holds digests only.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal_v1/control.h"
#include "portal_v1/proxy_linux.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef";
constexpr uint32_t kUser = 1000;

// An instance whose process "ends" at the first signal, so that a stop never waits.
void EnsureInstance(portal_v1::InstanceRegistry& registry, uint32_t user) {
  for (const auto& instance : registry.List()) {
    if (instance.user == user) return;
  }
  std::string key = "app-" + std::to_string(user);
  portal_v1::InstanceRegistry::Launch launch =
      registry.Prepare(key, user, {"app", kDigest, "http://localhost:3000"});
  registry.Started(
      launch,
      [on_exit = launch.on_exit](int) {
        on_exit();
        return true;
      },
      "orbel " + key, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* registry = new portal_v1::InstanceRegistry();
  static auto* denylist = new portal_v1::DenyList();
  static auto* register_lock = new portal_v1::SerialQueue();
  if (size == 0) return 0;
  EnsureInstance(*registry, 0);
  EnsureInstance(*registry, kUser);
  uint32_t uid = data[0] & 1 ? kUser : 0;
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t denied_before = denylist->Digests().size();

  std::string answer =
      portal_v1::AnswerControl({*registry, *denylist, *register_lock}, uid, request);
  Check(answer.starts_with("ok\n") || answer.starts_with("error\n"));
  if (uid != 0) Check(denylist->Digests().size() == denied_before);
  for (const std::string& digest : denylist->Digests()) Check(portal_v1::IsValidHash(digest));
  return 0;
}
