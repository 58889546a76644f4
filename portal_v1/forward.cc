#include "portal_v1/forward.h"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "absl/strings/str_format.h"
#include "grpcwire/orbel_keys.h"
#include "portal_v1/executable_cache.h"
#include "portal_v1/log.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// Names the daemon sets on every call to an orbel itself.
constexpr std::string_view kDaemonNames[] = {grpcwire::kOrbelTokenKey};

}  // namespace

Forwarder::Forwarder(const ForwarderSettings& settings, SerialQueue& register_lock,
                     InstanceRegistry& conns)
    : listener_address_(settings.listener_address),
      launch_settings_{settings.cache_dir, settings.root_hashes},
      max_instances_per_user_(settings.max_instances_per_user),
      cache_(settings.cache),
      denylist_(settings.denylist),
      registerLock_(register_lock),
      conns_(conns) {}

void Forwarder::Forward(std::shared_ptr<grpcwire::ServerCall> call) {
  const std::string& listener =
      listener_address_.empty() ? call->local_address() : listener_address_;
  absl::StatusOr<AppMeta> meta =
      parseMetadata(listener, call->metadata(), &call->connection_memo());
  if (!meta.ok()) {
    call->Finish(grpcwire::CallStatus::FromStatus(meta.status()));
    return;
  }
  // Checked before the lookup: a call that can never be forwarded starts nothing.
  absl::StatusOr<relay::OutgoingMetadata> metadata =
      relay::ForwardedMetadata(call->metadata(), kDaemonNames);
  if (!metadata.ok()) {
    call->Finish(grpcwire::CallStatus::FromStatus(metadata.status()));
    return;
  }
  // A running instance is reached without `registerLock`: a download or another app's
  // launch never holds up a call to an orbel that already serves.
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(meta->UUID())) {
    forwardToInstance(call, *meta, std::move(*route), std::move(*metadata));
    return;
  }
  std::string key = meta->UUID();
  {
    std::lock_guard lock(waiting_mu_);
    auto [waiters, first] = waiting_.try_emplace(key);
    waiters->second.push_back(Waiter{std::move(call), *meta, std::move(*metadata)});
    // The identity's launch is on its way already: the call waits for it.
    if (!first) return;
  }
  registerLock_.Run([this, meta = std::move(*meta)] { dispatch(meta); });
}

Forwarder::~Forwarder() {
  std::vector<Wait> waits;
  {
    std::lock_guard lock(waiting_mu_);
    waits.swap(waits_);
  }
  for (Wait& wait : waits) wait.thread.join();
}

void Forwarder::dispatch(const AppMeta& meta) {
  std::string key = meta.UUID();
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(key)) {
    return settle(key, *std::move(route));
  }
  absl::StatusOr<Pending> pending = startOrbel(meta);
  if (!pending.ok()) return settle(key, pending.status());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread wait([this, meta, key, done, pending = *std::move(pending)]() mutable {
    absl::StatusOr<InstanceRegistry::Route> route = awaitOrbel(meta, std::move(pending));
    settle(key, std::move(route));
    done->store(true);
  });
  std::lock_guard lock(waiting_mu_);
  // Waits that have ended are joined as new ones begin.
  std::erase_if(waits_, [](Wait& ended) {
    if (!ended.done->load()) return false;
    ended.thread.join();
    return true;
  });
  waits_.push_back(Wait{std::move(wait), std::move(done)});
}

void Forwarder::settle(const std::string& key, absl::StatusOr<InstanceRegistry::Route> first) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    waiters = std::move(it->second);
    waiting_.erase(it);
  }
  for (Waiter& waiter : waiters) {
    absl::Status failed = first.status();
    std::optional<InstanceRegistry::Route> route;
    // The first waiter takes the route the launch gave; each other its own, so that every
    // call counts once on its instance.
    if (failed.ok() && &waiter == &waiters.front()) {
      route = *std::move(first);
    } else if (failed.ok()) {
      route = conns_.Find(key);
    }
    if (failed.ok() && !route) {
      failed = absl::UnknownError(absl::StrFormat("orbel %s ended before it could serve",
                                                  quorutils::Quote(waiter.meta.AppHash)));
    }
    if (!failed.ok()) {
      WriteLine(absl::StrFormat("OrbelProxy: Error on dispatch %s %s",
                                quorutils::Quote(waiter.meta.AppHash), failed.message()));
      waiter.call->Finish(grpcwire::CallStatus::FromStatus(failed));
      continue;
    }
    forwardToInstance(waiter.call, waiter.meta, std::move(*route), std::move(waiter.metadata));
  }
}

void Forwarder::forwardToInstance(const std::shared_ptr<grpcwire::ServerCall>& call,
                                  const AppMeta& meta, InstanceRegistry::Route route,
                                  relay::OutgoingMetadata metadata) {
  // Written once the request is on its way: the line moves no data, so it does not hold up
  // the forward.
  std::string line =
      absl::StrFormat("Forward request %s to %s %d", quorutils::QuoteIfNeeded(call->method()),
                      meta.AppHash, meta.UID);
  relay::RelayRequest request;
  request.metadata = std::move(metadata);
  if (!route.token.empty()) {
    request.added.emplace_back(grpcwire::kOrbelTokenKey, std::move(route.token));
  }
  // The log says what the usual cause is.
  request.on_unimplemented = [method = quorutils::QuoteIfNeeded(call->method()),
                              app_name = meta.AppName, app_hash = meta.AppHash] {
    WriteLine(STDERR_FILENO,
              absl::StrFormat("OrbelProxy: the orbel does not serve %s (app %s, orbel %s): "
                              "it answered UNIMPLEMENTED; compare the package and service of "
                              "the page's proto with the orbel's",
                              method, quorutils::Quote(app_name), app_hash));
  };
  // Counts the call on its instance until the relay ends.
  request.hold = std::move(route.in_flight);
  relay::Relay(call, std::move(route.link), std::move(request));
  WriteLine(line);
}

absl::StatusOr<InstanceRegistry::Route> Forwarder::findOrbelConn(const AppMeta& meta) {
  // Looked up again under the lock: a launch for the same identity may just have ended.
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(meta.UUID())) {
    return *std::move(route);
  }
  absl::StatusOr<Pending> pending = startOrbel(meta);
  if (!pending.ok()) return pending.status();
  return awaitOrbel(meta, *std::move(pending));
}

absl::StatusOr<Forwarder::Pending> Forwarder::startOrbel(const AppMeta& meta) {
  std::string key = meta.UUID();
  if (denylist_ != nullptr) {
    if (absl::Status allowed = denylist_->Check(meta.AppHash); !allowed.ok()) return allowed;
  }
  // Pinned first, so that what is checked is what runs, until the process ends.
  std::shared_ptr<void> pin = cache_ != nullptr ? cache_->Pin(meta.AppHash) : nullptr;
  if (cache_ != nullptr && !meta.Origin.empty() && !cache_->Has(meta.AppHash, meta.Origin)) {
    // The same answer whether another site cached it or nobody did: a page learns nothing
    // of what other sites' pages registered.
    return absl::PermissionDeniedError(
        absl::StrFormat("orbel %s is not registered for origin %s: the page registers it first "
                        "(RegisterOrbel), and its own server serves the executable",
                        quorutils::Quote(meta.AppHash), quorutils::Quote(meta.Origin)));
  }
  // The caller's own instances are bounded; no other user's is ever stopped for them.
  bool room = conns_.MakeRoom(
      meta.UID, max_instances_per_user_, kStopGrace, [&](const std::string& description) {
        WriteLine(STDERR_FILENO,
                  absl::StrFormat("OrbelProxy: stopping %s, the least recently used of user %d, "
                                  "who is at QUOR_ORBEL_MAX_INSTANCES_PER_USER=%d",
                                  description, meta.UID, max_instances_per_user_));
      });
  if (!room) {
    return absl::ResourceExhaustedError(absl::StrFormat(
        "user %d already runs %d orbels, the limit QUOR_ORBEL_MAX_INSTANCES_PER_USER, and every "
        "one has a call in flight",
        meta.UID, max_instances_per_user_));
  }
  Pending pending{
      .launch = conns_.Prepare(key, meta.UID, {meta.AppName, meta.AppHash, meta.Origin}),
      .token = NewOrbelToken(),
      .started = {}};
  auto on_exit = [on_exit = pending.launch.on_exit, pin = std::move(pin)]() mutable {
    on_exit();
    pin.reset();
  };
  absl::StatusOr<StartedOrbel> started = StartOrbel(
      meta, launch_settings_, std::move(on_exit),
      [&](std::function<bool(int)> signal, std::string description, pid_t pid) {
        conns_.Started(pending.launch, std::move(signal), std::move(description), pid);
      },
      pending.token);
  if (!started.ok()) {
    conns_.Forget(pending.launch);
    return started.status();
  }
  pending.started = *std::move(started);
  return pending;
}

absl::StatusOr<InstanceRegistry::Route> Forwarder::awaitOrbel(const AppMeta& meta,
                                                              Pending pending) {
  std::optional<relay::ReadyConnection> ready;
  absl::StatusOr<std::string> address = AwaitOrbel(pending.started, &ready);
  if (!address.ok()) {
    conns_.Forget(pending.launch);
    return address.status();
  }
  auto link = std::make_shared<relay::OrbelLink>(*std::move(address));
  // The dial's connection carries the first call: one connect and handshake fewer.
  if (ready) link->Adopt(*std::move(ready));
  // The line comes before the entry is visible, so that it precedes the "Forward request"
  // line of every call that finds the entry.
  std::optional<InstanceRegistry::Route> route =
      conns_.Store(pending.launch, std::move(link), pending.token, [&] {
        WriteLine(absl::StrFormat("The Orbel %s is running for user %d(%d)",
                                  quorutils::Quote(meta.AppHash), meta.UID, meta.GetEUID()));
      });
  // An orbel that has already ended would leave an entry that nothing ever removes.
  if (!route) {
    return absl::UnknownError(
        absl::StrFormat("orbel %s ended before it could serve", quorutils::Quote(meta.AppHash)));
  }
  return *std::move(route);
}

}  // namespace portal_v1
