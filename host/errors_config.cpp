// Error codes, the version and the configuration options with their handlers.
#include <cstdlib>
#include <cstring>

#include "host.h"

namespace orfa {

namespace {

thread_local int t_error = ORFA_OK;

std::atomic<uint32_t> g_buffer_ms{500};
std::atomic<uint32_t> g_update_ms{100};
std::atomic<uint32_t> g_curve_vol{0};
std::atomic<uint32_t> g_curve_pan{0};
std::atomic<uint32_t> g_dev_buffer_ms{kDefaultDevBufferMs};

std::mutex g_handlers_lock;
// Made on first use and never destroyed: an add-on linked into the same program adds its
// handler from its constructor and removes it from its destructor, which may run before
// and after this file's own.
std::vector<ORFA_CONFIGPROC *> &HandlerList() {
  static std::vector<ORFA_CONFIGPROC *> *handlers = new std::vector<ORFA_CONFIGPROC *>;
  return *handlers;
}

// Handlers are called without any host lock, from a copy of the list, so that one
// may register or remove handlers or use the configuration functions itself.
std::vector<ORFA_CONFIGPROC *> Handlers() {
  std::lock_guard<std::mutex> hold(g_handlers_lock);
  return HandlerList();
}

std::atomic<uint32_t> *Option(uint32_t option) {
  switch (option) {
    case ORFA_CONFIG_BUFFER: return &g_buffer_ms;
    case ORFA_CONFIG_UPDATEPERIOD: return &g_update_ms;
    case ORFA_CONFIG_CURVE_VOL: return &g_curve_vol;
    case ORFA_CONFIG_CURVE_PAN: return &g_curve_pan;
    case ORFA_CONFIG_DEV_BUFFER: return &g_dev_buffer_ms;
    default: return nullptr;
  }
}

}  // namespace

void SetError(int code) { t_error = code; }
int GetError() { return t_error; }

uint32_t BufferMs() { return g_buffer_ms.load(); }
uint32_t UpdatePeriodMs() { return g_update_ms.load(); }
uint32_t DevBufferMs() { return g_dev_buffer_ms.load(); }

BOOL RegisterConfigHandler(ORFA_CONFIGPROC *proc, BOOL remove) {
  if (!proc) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(g_handlers_lock);
  std::vector<ORFA_CONFIGPROC *> &handlers = HandlerList();
  for (size_t i = 0; i < handlers.size(); i++) {
    if (handlers[i] != proc) continue;
    if (remove) handlers.erase(handlers.begin() + long(i));
    SetError(ORFA_OK);
    return TRUE;
  }
  if (remove) {
    SetError(ORFA_ERROR_HANDLE);
    return FALSE;
  }
  handlers.push_back(proc);
  SetError(ORFA_OK);
  return TRUE;
}

}  // namespace orfa

using namespace orfa;

ORFA_EXPORT uint32_t ORFA_GetVersion(void) {
  SetError(ORFA_OK);
#ifdef ORFA_VERSION_FROM_ENV
  // Hex with 0x, else decimal.
  if (const char *text = std::getenv("ORFA_TEST_VERSION")) {
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    unsigned long value = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
    if (end && end != text && *end == 0) return uint32_t(value);
  }
#endif
  return ORFA_VERSION;
}

ORFA_EXPORT int ORFA_ErrorGetCode(void) { return GetError(); }

ORFA_EXPORT uint32_t ORFA_GetConfig(uint32_t option) {
  for (ORFA_CONFIGPROC *proc : Handlers()) {
    uint32_t value = 0;
    if (proc(option, 0, &value)) {
      SetError(ORFA_OK);
      return value;
    }
  }
  std::atomic<uint32_t> *slot = Option(option);
  if (!slot) {
    SetError(ORFA_ERROR_ILLPARAM);
    return ORFA_FAIL32;
  }
  SetError(ORFA_OK);
  return slot->load();
}

ORFA_EXPORT BOOL ORFA_SetConfig(uint32_t option, uint32_t value) {
  for (ORFA_CONFIGPROC *proc : Handlers()) {
    uint32_t copy = value;
    if (proc(option, ORFA_CONFIG_HANDLER_SET, &copy)) {
      SetError(ORFA_OK);
      return TRUE;
    }
  }
  std::atomic<uint32_t> *slot = Option(option);
  // A playback buffer, update period or device buffer of 0 would never deliver anything.
  bool nonzero = option == ORFA_CONFIG_BUFFER || option == ORFA_CONFIG_UPDATEPERIOD ||
                 option == ORFA_CONFIG_DEV_BUFFER;
  if (!slot || (nonzero && value == 0) || (option == ORFA_CONFIG_DEV_BUFFER && value > kMaxDevBufferMs)) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  slot->store(value);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT void *ORFA_GetConfigPtr(uint32_t option) {
  for (ORFA_CONFIGPROC *proc : Handlers()) {
    void *value = nullptr;
    if (proc(option, ORFA_CONFIG_HANDLER_PTR, &value)) {
      SetError(ORFA_OK);
      return value;
    }
  }
  if (option == ORFA_CONFIG_HOSTFUNCTIONS) {
    SetError(ORFA_OK);
    return const_cast<ORFA_HOSTFUNCTIONS *>(HostTable());
  }
  SetError(ORFA_ERROR_ILLPARAM);
  return nullptr;
}
