// The sound server's outputs, for the device numbers beyond the default: a short
// connection of its own that asks for the default sink's name and every sink.
#include <chrono>

#include "host.h"

#ifdef ORFA_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace orfa {

#ifdef ORFA_HAVE_PULSE

namespace {

// One deadline covers the whole exchange, connecting and both queries together, because Ask arms a
// single timer before its first wait.
constexpr auto kListTimeout = std::chrono::seconds(5);

// Lives on ListServerSinks's stack and is passed to the callbacks as their user pointer. They fill
// it on the main loop's thread; the results are read only after that thread has stopped.
struct Listing {
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  std::string default_name;
  std::vector<ServerSink> sinks;
};

void Signal(pa_context *, void *user) { pa_threaded_mainloop_signal(static_cast<Listing *>(user)->loop, 0); }

void OnServerInfo(pa_context *, const pa_server_info *info, void *user) {
  auto *listing = static_cast<Listing *>(user);
  if (info && info->default_sink_name) listing->default_name = info->default_sink_name;
  pa_threaded_mainloop_signal(listing->loop, 0);
}

// Runs once per sink, then once more with eol set; only that last call wakes the waiter. The
// strings are copied because the server's info is valid only during the callback.
void OnSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *user) {
  auto *listing = static_cast<Listing *>(user);
  if (!eol && info) listing->sinks.push_back({info->name ? info->name : "", info->description ? info->description : ""});
  if (eol) pa_threaded_mainloop_signal(listing->loop, 0);
}

// Disconnecting takes the context out of its good states, which ends the wait loops in Ask and
// Await; the state callback wakes them.
void OnTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user) {
  pa_context_disconnect(static_cast<Listing *>(user)->context);
}

// Waits for an operation's answer; false when there is none or the server went away.
// With the main loop lock held.
bool Await(Listing &listing, pa_operation *op) {
  if (!op) return false;
  // The wait releases the lock while it sleeps and can wake for an unrelated signal, so both
  // states are checked again each time.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(listing.context)))
    pa_threaded_mainloop_wait(listing.loop);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

bool Ask(Listing &listing) {
  pa_context_set_state_callback(listing.context, Signal, &listing);
  // With NOAUTOSPAWN, listing never starts a server that isn't running.
  if (pa_context_connect(listing.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_time_event *timeout = pa_context_rttime_new(
      listing.context, pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(kListTimeout).count()),
      OnTimeout, &listing);
  while (pa_context_get_state(listing.context) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(listing.context)))
    pa_threaded_mainloop_wait(listing.loop);
  // Queries need a ready context, and the first failure skips the rest.
  bool ok = pa_context_get_state(listing.context) == PA_CONTEXT_READY &&
            Await(listing, pa_context_get_server_info(listing.context, OnServerInfo, &listing)) &&
            Await(listing, pa_context_get_sink_info_list(listing.context, OnSinkInfo, &listing));
  if (timeout) pa_threaded_mainloop_get_api(listing.loop)->time_free(timeout);
  pa_context_disconnect(listing.context);
  return ok;
}

}  // namespace

bool ListServerSinks(std::vector<ServerSink> *sinks) {
  Listing listing;
  listing.loop = pa_threaded_mainloop_new();
  if (!listing.loop) return false;
  listing.context = pa_context_new(pa_threaded_mainloop_get_api(listing.loop), "liborfa");
  bool ok = listing.context && pa_threaded_mainloop_start(listing.loop) >= 0;
  if (ok) {
    pa_threaded_mainloop_lock(listing.loop);
    ok = Ask(listing);
    pa_threaded_mainloop_unlock(listing.loop);
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock must be
    // released first.
    pa_threaded_mainloop_stop(listing.loop);
  }
  if (listing.context) pa_context_unref(listing.context);
  pa_threaded_mainloop_free(listing.loop);
  // On failure the caller's vector is left as it was.
  if (!ok) return false;
  // The default sink first, the others in the server's order.
  sinks->clear();
  // Two passes keep the order: sinks a, b, c with default b give b, a, c.
  for (const ServerSink &sink : listing.sinks)
    if (sink.name == listing.default_name) sinks->push_back(sink);
  for (const ServerSink &sink : listing.sinks)
    if (sink.name != listing.default_name) sinks->push_back(sink);
  return true;
}

#else

// Without PulseAudio there is no list to give, so callers get false and an untouched vector.
bool ListServerSinks(std::vector<ServerSink> *) { return false; }

#endif

}  // namespace orfa
