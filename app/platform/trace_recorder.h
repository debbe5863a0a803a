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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_enumerator.h"
#include "device/hid_port.h"
#include "update/image.h"
#include "update/forwarding_host.h"

namespace kavrix {

class TraceRecorder {
 public:
  // Creates the file at path, readable and writable by its owner only, or
  // takes an earlier one's place, and writes the trace's first line: the
  // tool (e.g. "kavrix-update-cli 0.1.0") and the platform. An earlier file
  // is emptied only once it is known to be a regular file of this user's
  // (on Windows: one whose permissions could be narrowed) and has been
  // made private; anything else that exists there (a FIFO, a device, a
  // directory, someone else's file) is refused and left as it was, and so
  // is any of the files in keep (the same file, however it is named).
  // Opening never blocks. Null, with *error set, when refused or when the
  // file cannot be created.
  static std::shared_ptr<TraceRecorder> Create(const std::filesystem::path& path,
                                               const std::string& tool,
                                               const std::vector<std::filesystem::path>& keep,
                                               std::string* error);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Writes one event as one line, with "t" (µs since the trace began)
  // added. Any thread; lines never interleave. After a failed write
  // nothing more is written (the file stays a prefix of the trace) and
  // Lost() tells why.
  void Event(nlohmann::json event);

  // Why the trace could not be written in full (e.g. "No space left on
  // device"); empty while every line has been written.
  std::string Lost() const;
  // True the first time it is asked after a line was lost (so that the
  // loss is told once).
  bool FirstLossNotice();

  // The file's name as given to Create.
  const std::filesystem::path& Path() const { return m_path; }

  // The calling thread's number in this trace (1, 2, ... in order of first use).
  int ThreadNumber();

  // The image as the update read it (name: the file's name, for people):
  // ImageRecord's event.
  void Image(const std::string& name, const ImageSnapshot& image);

  // What the enumerator learnt about a receiver interface, and the moment
  // a port opens on it: the first open writes the device's identity.
  void NoteInterface(const HidInterfaceRecord& iface, const HidProbe& probe);
  void Opened(const std::string& path, HidAccess access, bool ok);

 private:
  TraceRecorder(std::intptr_t file, std::filesystem::path path);
  // Writes line whole, or sets m_lost (per platform). Called with m_mutex
  // held, or before the recorder is shared.
  void WriteLine(const std::string& line);

  std::intptr_t m_file;  // the platform's descriptor or handle
  std::filesystem::path m_path;
  mutable std::mutex m_mutex;
  std::string m_lost;  // see Lost()
  bool m_lossNoticed = false;
  std::chrono::steady_clock::time_point m_start;
  std::map<std::thread::id, int> m_threads;
  std::map<std::string, nlohmann::json> m_interfaces;  // by path, receivers only
  std::map<std::string, bool> m_announced;
};

// The SHA-256 of bytes as hex; empty when no digest can be made (per
// platform).
std::string Sha256(std::span<const std::uint8_t> bytes);

// The trace's image event for these bytes: the file's name, lead length,
// header words, size and SHA-256, all of them from the bytes (never from
// the file again). A replay compares all but the name.
nlohmann::json ImageRecord(const std::string& name, const ImageSnapshot& image);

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
