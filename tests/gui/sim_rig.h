// The receiver emulator behind every seam of the main window, a window
// over it, and choosing a file in the file dialog as a user would.
#pragma once

#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/sim/receiver_emulator.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"

namespace kavrix {

// The emulator behind every seam, with a directory for its drive.
struct SimRig {
  explicit SimRig(const char* planText) {
    std::string error;
    const auto plan = sim::FaultPlan::Parse(planText, &error);
    if (!plan) qFatal("bad plan %s: %s", planText, error.c_str());
    emulator = std::make_shared<sim::ReceiverEmulator>(*plan);
    ports = sim::MakeSimPortOpener(emulator);
    devices = sim::MakeSimEnumerator(emulator);
    watcher = std::make_unique<sim::SimDeviceWatcher>(emulator);
    dir = std::filesystem::temp_directory_path() /
          ("kavrix-gui-" + std::to_string(QCoreApplication::applicationPid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(dir / "drive");
    drives = sim::MakeSimDriveList(emulator, dir / "drive");
  }
  ~SimRig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A valid image with a section of n bytes and version word 123.
  std::filesystem::path Image(std::uint32_t n) {
    std::vector<char> bytes(512 + 28 + n, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(512, 123);
    put32(516, 0x08004000);
    put32(520, n);
    for (std::uint32_t i = 0; i < n; ++i) bytes[540 + i] = static_cast<char>(i * 13 + 5);
    const auto path = dir / "firmware.dat";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    section.assign(bytes.begin() + 540, bytes.end());
    return path;
  }

  static inline int serial = 0;
  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> ports;
  std::unique_ptr<DeviceEnumerator> devices;
  std::unique_ptr<sim::SimDeviceWatcher> watcher;
  std::filesystem::path dir;
  std::unique_ptr<DriveList> drives;
  std::vector<char> section;
};

// The presenter and its window, shown; destroyed (threads joined) at the end.
struct Window {
  explicit Window(SimRig& rig)
      : dlg(*rig.ports, *rig.devices, rig.watcher.get(), *rig.drives), view(dlg) {
    dlg.Create(view);
    view.show();
  }
  ~Window() { dlg.Destroy(); }
  CUpdateDlg dlg;
  QtUpdateWindow view;
};

// Types the path into the name field, as a user would, and presses Open.
inline void ChooseFile(QFileDialog* dialog, const std::filesystem::path& path) {
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  QVERIFY(name != nullptr);
  name->setText(QString::fromStdString(path.string()));
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept checks the choice
}

}  // namespace kavrix
