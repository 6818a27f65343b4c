/*
 * Stores the number of the latest caught signal in one sig_atomic_t, so the handler does nothing
 * else and other code polls for it.
 */
#include "signals.h"

#include <signal.h>

namespace mix {

namespace {

volatile sig_atomic_t g_caught = 0;

void OnSignal(int signal) { g_caught = signal; }

}  // namespace

void CatchSignals() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

int CaughtSignal() { return g_caught; }

}  // namespace mix
