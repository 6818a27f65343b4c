// The private sound server of the playback tests (pulse_daemon.h).
#include "common/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testkit {

namespace {

bool OnPath(const char *program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs argv with its output to `log` (stdout too when `out` is empty, else stdout to out).
pid_t Spawn(const std::vector<std::string> &args, const std::string &log, const std::string &out,
            const std::string &runtime) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A test that dies leaves no daemon or recorder behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int o = out.empty() ? err : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err < 0 || o < 0) ::_exit(127);
  ::dup2(o, 1);
  ::dup2(err, 2);
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  if (!runtime.empty()) {
    // The daemon keeps its runtime files, state and cookie in the private folder.
    ::setenv("HOME", runtime.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", runtime.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", runtime.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

void EndChild(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  for (int i = 0; i < 300; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether the daemon takes connections on `socket`. Its file appears when the socket is
// bound, a moment before the daemon listens on it; a client connecting in between is
// refused.
bool Accepts(const std::string &socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string PulseMissing() {
  for (const char *program : {"pulseaudio", "parec"})
    if (!OnPath(program))
      return std::string(program) + " is not installed (scripts/bootstrap.sh installs pulseaudio and pulseaudio-utils)";
  return "";
}

bool StartPulseDaemon(PulseDaemon &daemon, uint32_t rate, std::string *why,
                      const std::vector<std::string> &more_sinks) {
  char dir[] = "/tmp/pendrel-pulse.XXXXXX";
  if (!::mkdtemp(dir)) {
    *why = "no temporary folder";
    return false;
  }
  daemon.dir = dir;
  daemon.rate = rate;
  std::string socket = daemon.dir + "/native";
  daemon.server = "unix:" + socket;
  // As root the daemon runs only as a user daemon told so, and with -n it loads no
  // configuration: just the null sink and the local protocol. Without norewinds an
  // idle null sink has rendered two seconds ahead; a stream that joins is rewound
  // into that block, which then takes the stream's whole buffer at once and asks
  // for nothing more until the block has passed.
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--disallow-exit",
                                   "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                                   "--high-priority=no", "--realtime=no", "--log-target=stderr"};
  std::vector<std::string> sinks = {"out"};
  sinks.insert(sinks.end(), more_sinks.begin(), more_sinks.end());
  for (const std::string &sink : sinks)
    args.insert(args.end(), {"-L", "module-null-sink sink_name=" + sink + " sink_properties=device.description=" +
                                       sink + "-desc format=float32le channels=2 norewinds=1 rate=" +
                                       std::to_string(rate)});
  args.insert(args.end(), {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
  daemon.pid = Spawn(args, daemon.dir + "/daemon.log", "", daemon.dir);
  for (int i = 0; i < 1000; i++) {
    if (Accepts(socket)) {
      ::setenv("PULSE_SERVER", daemon.server.c_str(), 1);
      return true;
    }
    if (::waitpid(daemon.pid, nullptr, WNOHANG) == daemon.pid) {
      daemon.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream log(daemon.dir + "/daemon.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  *why = "the private PulseAudio daemon did not start: " + text;
  StopPulseDaemon(daemon);
  return false;
}

void StopPulseDaemon(PulseDaemon &daemon) {
  EndChild(daemon.pid, SIGTERM);
  daemon.pid = -1;
  ::unsetenv("PULSE_SERVER");
  if (!daemon.dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(daemon.dir, ignored);
  }
  daemon.dir.clear();
}

pid_t StartMonitorRecording(const PulseDaemon &daemon, const std::string &path, const std::string &sink) {
  pid_t pid = Spawn({"parec", "--server=" + daemon.server, "--device=" + sink + ".monitor", "--raw",
                     "--format=float32le", "--channels=2", "--rate=" + std::to_string(daemon.rate),
                     "--latency-msec=10"},
                    daemon.dir + "/parec.log", path, "");
  // The monitor delivers once the recording stream runs: wait for its first bytes.
  for (int i = 0; i < 300 && CapturedFrames(path) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

void StopMonitorRecording(pid_t recorder) { EndChild(recorder, SIGTERM); }

std::vector<float> ReadRawFloats(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 8 * 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

uint64_t CapturedFrames(const std::string &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) / 8 : 0;
}

namespace {

// The first frame (of 2 floats) that is not digital silence, -1 for none.
long FirstSound(const std::vector<float> &v) {
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] != 0.0f) return long(i / 2);
  return -1;
}

}  // namespace

bool WaitForRecordedFrames(const std::string &path, uint64_t frames, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::vector<float> capture = ReadRawFloats(path);
    long first = FirstSound(capture);
    if (first >= 0 && capture.size() / 2 >= uint64_t(first) + frames) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForRecording(const std::string &path, const std::vector<float> &signal, double seconds) {
  long s = FirstSound(signal);
  if (s < 0) return true;
  // AlignCapture may place the signal up to 8 frames after the recording's first sound.
  return WaitForRecordedFrames(path, signal.size() / 2 - uint64_t(s) + 8, seconds);
}

long AlignCapture(const std::vector<float> &capture, const std::vector<float> &signal) {
  long c = FirstSound(capture), s = FirstSound(signal);
  if (c < 0 || s < 0) return -1;
  long best = c - s;
  double best_score = -1e300;
  const long frames = long(signal.size() / 2), captured = long(capture.size() / 2);
  for (long offset = c - s - 8; offset <= c - s + 8; offset++) {
    double score = 0;
    for (long i = s; i < std::min(frames, s + 4800); i++) {
      long j = offset + i;
      if (j < 0 || j >= captured) continue;
      score += double(capture[2 * j]) * signal[2 * i] + double(capture[2 * j + 1]) * signal[2 * i + 1];
    }
    if (score > best_score) {
      best_score = score;
      best = offset;
    }
  }
  return best;
}

double ResidualDb(const std::vector<float> &capture, long offset, const std::vector<float> &signal) {
  double error = 0, energy = 0;
  const long captured = long(capture.size() / 2), frames = long(signal.size() / 2);
  for (long i = 0; i < frames; i++) {
    for (int c = 0; c < 2; c++) {
      long j = offset + i;
      double got = (j >= 0 && j < captured) ? capture[2 * j + c] : 0.0;
      double want = signal[2 * i + c];
      error += (got - want) * (got - want);
      energy += want * want;
    }
  }
  // Whatever follows the signal must be silence: a frame played twice shows here.
  for (long j = std::max(0L, offset + frames); j < captured; j++)
    error += double(capture[2 * j]) * capture[2 * j] + double(capture[2 * j + 1]) * capture[2 * j + 1];
  if (energy == 0) return 0;
  if (error == 0) return -400;
  return 10 * std::log10(error / energy);
}

}  // namespace testkit
