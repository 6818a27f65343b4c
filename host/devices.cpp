// Devices: device 0 silent, device 1 the sound server's output (silent too on the
// manual clock), the current device of each thread, and the update thread of a
// real-time device.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host.h"

namespace orfa {

namespace {

struct Device {
  std::atomic<bool> ready{false};
  bool closing = false;  // ORFA_Free is freeing its channels
  uint32_t rate = 44100;
  uint32_t flags = 0;
  std::thread updater;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool stop = false;
  // Device 1 in real time: the sound server's stream, replaced only under
  // g_devices_lock, and whether its server went away.
  ServerOutput *output = nullptr;
  std::atomic<bool> lost{false};
};

constexpr uint32_t kServerDevice = 1;  // the server's default output; later ones follow it

Device g_devices[kDevices];
std::mutex g_devices_lock;  // Init and Free, and a device's server output
// Held to replace a device's server output and to use it from other threads: never
// while connecting, so a channel's play does not wait for another device's Init.
std::mutex g_output_lock;
std::atomic<int> g_last_init{-1};
thread_local int t_device = -1;

// Every update period: consume what the clock says was heard, fire what fell due,
// refill.
void UpdateLoop(uint32_t number) {
  Device &dev = g_devices[number];
  auto last = std::chrono::steady_clock::now();
  t_device = int(number);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(dev.wake_lock);
      dev.wake.wait_for(hold, std::chrono::milliseconds(UpdatePeriodMs()), [&] { return dev.stop; });
      if (dev.stop) return;
    }
    auto now = std::chrono::steady_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
    last = now;
    StepDevice(number, uint64_t(us));
  }
}

void StopUpdater(Device &dev) {
  ServerOutput *output;
  {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    std::lock_guard<std::mutex> hold_output(g_output_lock);
    output = dev.output;
    dev.output = nullptr;
  }
  if (output) CloseServerOutput(output);
  {
    std::lock_guard<std::mutex> hold(dev.wake_lock);
    dev.stop = true;
  }
  dev.wake.notify_all();
  if (!dev.updater.joinable()) return;
  if (dev.updater.get_id() == std::this_thread::get_id()) dev.updater.detach();
  else dev.updater.join();
}

// A program may end without ORFA_Free (a return from main, exit() on an error path):
// the update threads stop before the statics they use are destroyed, and no thread
// object is destroyed joinable.
void StopUpdatersAtExit() {
  for (Device &dev : g_devices) StopUpdater(dev);
}

}  // namespace

int CurrentDevice() {
  int d = t_device;
  if (d >= 0 && g_devices[d].ready) return d;
  d = g_last_init.load();
  if (d >= 0 && g_devices[d].ready) return d;
  for (uint32_t i = 0; i < kDevices; i++)
    if (g_devices[i].ready) return int(i);
  return -1;
}

int CurrentDeviceOrError() {
  int device = CurrentDevice();
  if (device < 0) SetError(ORFA_ERROR_INIT);
  return device;
}

bool DeviceLost(uint32_t device) {
  return device < kDevices && g_devices[device].lost;
}

void SetThreadDevice(uint32_t device) { t_device = int(device); }

void RetractDeviceOutput(uint32_t device) {
  if (device >= kDevices) return;
  std::lock_guard<std::mutex> hold(g_output_lock);
  if (g_devices[device].output) RetractServerOutput(g_devices[device].output);
}

bool DeviceIsManual(uint32_t device) {
  return device < kDevices && (g_devices[device].flags & ORFA_DEVICE_MANUAL_CLOCK);
}

}  // namespace orfa

using namespace orfa;

ORFA_EXPORT BOOL ORFA_Init(int device, uint32_t rate, uint32_t flags) {
  if (device == -1) device = 0;
  if (device < 0 || device >= int(kDevices)) {
    SetError(ORFA_ERROR_DEVICE);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(g_devices_lock);
  Device &dev = g_devices[device];
  if (dev.ready) {
    SetError(ORFA_ERROR_ALREADY);
    return FALSE;
  }
  dev.rate = rate ? rate : 44100;
  dev.flags = flags;
  dev.stop = false;
  dev.lost = false;  // a server lost by an earlier initialisation is no concern of this one
  // Devices after the first server device are the server's further outputs.
  std::string sink;
  if (device > int(kServerDevice)) {
    std::vector<ServerSink> sinks;
    // Without a server that answers they do not exist.
    if (!ListServerSinks(&sinks) || size_t(device) > sinks.size()) {
      SetError(ORFA_ERROR_DEVICE);
      return FALSE;
    }
    sink = sinks[size_t(device) - 1].name;
  }
  if (!(flags & ORFA_DEVICE_MANUAL_CLOCK)) {
    // The server's devices play through it and take their clock from it; a build
    // without the server library keeps device 1 silent.
    if (device >= int(kServerDevice) && ServerOutputBuilt()) {
      ServerOutput *output = OpenServerOutput(uint32_t(device), dev.rate, sink.empty() ? nullptr : sink.c_str(), &dev.lost);
      if (!output) {
        SetError(ORFA_ERROR_DRIVER);
        return FALSE;
      }
      std::lock_guard<std::mutex> hold_output(g_output_lock);
      dev.output = output;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(StopUpdatersAtExit); });
    if (!dev.output) dev.updater = std::thread(UpdateLoop, uint32_t(device));
  }
  dev.ready = true;
  g_last_init = device;
  t_device = device;
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_Free(void) {
  int device = CurrentDeviceOrError();
  if (device < 0) return FALSE;
  Device &dev = g_devices[device];
  {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    if (!dev.ready || dev.closing) {
      SetError(ORFA_ERROR_INIT);
      return FALSE;
    }
    dev.closing = true;
  }
  // No host lock is held here: the free syncs run.
  StopUpdater(dev);
  for (ChannelRef &ch : DeviceChannels(uint32_t(device))) FreeStream(ch->handle);
  std::lock_guard<std::mutex> hold(g_devices_lock);
  dev.ready = false;
  dev.closing = false;
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT uint32_t ORFA_GetDevice(void) {
  int device = CurrentDeviceOrError();
  if (device < 0) return ORFA_FAIL32;
  SetError(ORFA_OK);
  return uint32_t(device);
}

ORFA_EXPORT BOOL ORFA_GetDeviceInfo(uint32_t device, ORFA_DEVICEINFO *info) {
  if (!info) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  if (device >= kDevices) {
    SetError(ORFA_ERROR_DEVICE);
    return FALSE;
  }
  // The strings are kept for the life of the process; a name seen again is kept once.
  static std::mutex names_lock;
  static std::set<std::string> names;
  auto keep = [](const std::string &text) {
    std::lock_guard<std::mutex> hold(names_lock);
    return names.insert(text).first->c_str();
  };
  ServerSink shown{"", device == 0 ? "No sound" : "Default output"};
  if (device >= kServerDevice) {
    std::vector<ServerSink> sinks;
    bool listed = ListServerSinks(&sinks);
    if (size_t(device) <= sinks.size()) {
      shown = sinks[device - 1];
    } else if (device > kServerDevice || (listed && !sinks.empty())) {
      SetError(ORFA_ERROR_DEVICE);
      return FALSE;
    }
  }
  info->name = keep(shown.description);
  info->driver = keep(shown.name);
  info->flags = ORFA_DEVICE_ENABLED | (device == kServerDevice ? ORFA_DEVICE_DEFAULT : 0) |
                (g_devices[device].ready ? ORFA_DEVICE_INIT : 0);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_SetDevice(uint32_t device) {
  if (device >= kDevices) {
    SetError(ORFA_ERROR_DEVICE);
    return FALSE;
  }
  if (!g_devices[device].ready) {
    // The server's further outputs are known only while initialised.
    SetError(device > kServerDevice ? ORFA_ERROR_DEVICE : ORFA_ERROR_INIT);
    return FALSE;
  }
  t_device = int(device);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_GetInfo(ORFA_INFO *info) {
  int device = CurrentDeviceOrError();
  if (device < 0) return FALSE;
  if (!info) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  const Device &dev = g_devices[device];
  *info = ORFA_INFO{};
  info->rate = dev.rate;
  info->speakers = 2;
  info->buffer_ms = BufferMs();
  info->update_ms = UpdatePeriodMs();
  info->device = uint32_t(device);
  info->init_flags = dev.flags;
  info->lost = dev.lost ? 1 : 0;
  {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    if (dev.output) ServerOutputInfo(dev.output, info);
  }
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_Advance(uint32_t milliseconds) {
  int device = CurrentDeviceOrError();
  if (device < 0) return FALSE;
  if (!DeviceIsManual(uint32_t(device))) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return FALSE;
  }
  // In steps of at most one update period, as the update thread would take them.
  uint32_t period = std::max<uint32_t>(UpdatePeriodMs(), 1);
  for (uint32_t left = milliseconds; left > 0;) {
    uint32_t step = std::min(left, period);
    StepDevice(uint32_t(device), uint64_t(step) * 1000);
    left -= step;
  }
  SetError(ORFA_OK);
  return TRUE;
}
