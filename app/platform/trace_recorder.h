// Recording a session with a receiver as a trace (--record FILE): the
// format is device/sim/trace.h's. The recorder sits at the seams as
// decorators: every report written and read and every timeout at the HID
// port, the receiver's identity at the enumerator, the questions and the
// outcome at the UpdateHost. Lines are written as they happen, so a crash
// leaves a readable prefix; the file is created for its owner only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/device_enumerator.h"
#include "device/hid_port.h"
#include "update/image.h"
#include "update/forwarding_host.h"

namespace kavrix {

class TraceRecorder {
 public:
  // Creates (or replaces) the file at path, readable and writable by its
  // owner only, and writes the trace's first line: the tool (e.g.
  // "kavrix-update-cli 0.1.0") and the platform. Null, with *error set,
  // when the file cannot be created.
  static std::shared_ptr<TraceRecorder> Create(const std::filesystem::path& path,
                                               const std::string& tool, std::string* error);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Writes one event as one line, with "t" (µs since the trace began)
  // added. Any thread; lines never interleave. A failed write is dropped.
  void Event(nlohmann::json event);

  // The calling thread's number in this trace (1, 2, ... in order of first use).
  int ThreadNumber();

  // The image the user gave: header words, lead length, size and SHA-256.
  void Image(const std::filesystem::path& image, const ImageHeaderInfo& info);

  // What the enumerator learnt about a receiver interface, and the moment
  // a port opens on it: the first open writes the device's identity.
  void NoteInterface(const HidInterfaceRecord& iface, const HidProbe& probe);
  void Opened(const std::string& path, HidAccess access, bool ok);

 private:
  explicit TraceRecorder(std::intptr_t file);
  void WriteLine(const std::string& line);

  std::intptr_t m_file;  // the platform's descriptor or handle
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_start;
  std::map<std::thread::id, int> m_threads;
  std::map<std::string, nlohmann::json> m_interfaces;  // by path, receivers only
  std::map<std::string, bool> m_announced;
};

// The SHA-256 of a file as hex; empty when it cannot be read (per platform).
std::string FileSha256(const std::filesystem::path& file);

// The seams with the recorder in between.
std::unique_ptr<HidPortOpener> MakeRecordingPortOpener(std::unique_ptr<HidPortOpener> inner,
                                                       std::shared_ptr<TraceRecorder> trace);
std::unique_ptr<DeviceEnumerator> MakeRecordingEnumerator(std::unique_ptr<DeviceEnumerator> inner,
                                                          std::shared_ptr<TraceRecorder> trace);

// An UpdateHost that forwards every call and writes the questions, their
// answers, the file chosen (its name only) and the outcome to the trace.
// trace may be null: then it only forwards.
class TracingHost : public ForwardingHost {
 public:
  TracingHost(UpdateHost& inner, TraceRecorder* trace) : ForwardingHost(inner), m_trace(trace) {}

  void SetVersionLabel(const std::string& text) override;
  int ShowPrompt(const std::string& text, int mode) override;
  void ShowMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> ChooseImageFile(const std::string& filter,
                                                       const std::filesystem::path& initialDirectory,
                                                       const std::string& initialName) override;
  void OnOutcome(UpdateOutcome outcome) override;

 private:
  TraceRecorder* m_trace;
};

}  // namespace kavrix
