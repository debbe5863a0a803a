// The libudev enumerator and watcher, and the search over them, against
// devices scripted in a umockdev testbed (run under umockdev-wrapper).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/linux/linux_devices.h"
#include "device/linux/mount_drive_list.h"
#include "tests/linux/umockdev_bed.h"

namespace kavrix {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// Runs the udev enumerator, the hotplug watcher, the CHid search and the receiver volume lookup
// against simulated devices. Tests plug UsbSpec descriptions into the fixture's testbed, then
// compare what the enumerator lists, what the search leaves in CHid and two globals, or which
// events the watcher queues. Those globals outlive a test, so the fixture resets them before and
// after. A watcher has to exist before the plugging or unplugging it is meant to report, and its
// events are collected through WaitForEvents.
const UsbSpec kReceiver{"1-1", "7c5d", "6a45", {kOtherDescriptorHex, kUpdateDescriptorHex}, 0};
// The last number is the first hidraw index, and each descriptor takes one node: the receiver owns
// hidraw0 and hidraw1, the mouse hidraw2.
const UsbSpec kMouse{"1-2", "046d", "c52b", {kOtherDescriptorHex}, 2};
const UsbSpec kUpdateDrive{"1-3", "7C5D", "6A33", {}, 3};  // upper-case hex on purpose
// The receiver's vendor and even an update descriptor, but a product ID that the search must not
// accept.
const UsbSpec kOtherVendorProduct{"1-4", "7c5d", "6a46", {kUpdateDescriptorHex}, 4};

class Udev : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps GoogleTest from running the test body.
    ASSERT_TRUE(umockdev_in_mock_environment())
        << "run this test under umockdev-wrapper (CTest does), or it would see the real /sys";
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
  }
  void TearDown() override {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
  }
  // ASSERT_ macros need a function returning void; a failure leaves only Plug, and the calling
  // test goes on.
  void Plug(const UsbSpec& s) { ASSERT_TRUE(bed.Add(Record(s))); }

  Testbed bed;
};

TEST_F(Udev, ListsUsbDevicesWithTheirIds) {
  Plug(kReceiver);
  Plug(kMouse);
  Plug(kUpdateDrive);
  auto e = MakeUdevEnumerator();
  ASSERT_NE(e, nullptr);
  auto usb = e->UsbDevices();
  ASSERT_EQ(usb.size(), 3u) << "interfaces are not USB devices";
  // The checks below go by index, so the sort fixes the order: port 1-1, then 1-2, then 1-3.
  std::sort(usb.begin(), usb.end(),
            [](const auto& a, const auto& b) { return a.instanceId < b.instanceId; });
  EXPECT_EQ(usb[0].instanceId, "/sys" + UsbDevicePath(kReceiver));
  EXPECT_EQ(usb[0].vendorId, 0x7C5D);
  EXPECT_EQ(usb[0].productId, 0x6A45);
  EXPECT_EQ(usb[1].vendorId, 0x046D);
  EXPECT_EQ(usb[2].vendorId, 0x7C5D);
  EXPECT_EQ(usb[2].productId, 0x6A33);

  // What the search asks for: the receiver's vendor only, the same records.
  auto ours = e->UsbDevicesOfVendor(0x7C5D);
  std::sort(ours.begin(), ours.end(),
            [](const auto& a, const auto& b) { return a.instanceId < b.instanceId; });
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].instanceId, usb[0].instanceId);
  EXPECT_EQ(ours[0].productId, 0x6A45);
  EXPECT_EQ(ours[1].instanceId, usb[2].instanceId);
  EXPECT_EQ(ours[1].productId, 0x6A33);
  // Where each is plugged in, as the full listing tells it too.
  EXPECT_EQ(ours[0].portPath, "1-1");
  EXPECT_EQ(ours[1].portPath, "1-3");
  // The vendor listing lacks the mouse at usb[1], so ours[0] pairs with usb[0] and ours[1] with
  // usb[2].
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(ours[i].serial, usb[i * 2].serial);
  EXPECT_TRUE(e->UsbDevicesOfVendor(0x1234).empty());
}

TEST_F(Udev, ListsHidrawNodesAndTellsWhichDeclaresTheUpdateReport) {
  Plug(kReceiver);
  Plug(kMouse);
  auto e = MakeUdevEnumerator();
  ASSERT_NE(e, nullptr);
  const auto hid = e->HidInterfaces();
  ASSERT_EQ(hid.size(), 3u);
  for (const auto& i : hid) {
    SCOPED_TRACE(i.path);
    // Only the receiver's second interface has the update descriptor, and that one is hidraw1.
    EXPECT_EQ(i.declaresUpdateReport, i.path == "/dev/hidraw1");
    EXPECT_FALSE(i.syspath.empty());
    const HidProbe p = e->ProbeHidInterface(i);
    ASSERT_EQ(p.status, HidProbeStatus::Ok);
    if (i.path == "/dev/hidraw2") {
      EXPECT_EQ(p.vendorId, 0x046D);
    } else {
      EXPECT_EQ(p.vendorId, 0x7C5D);
      EXPECT_EQ(p.productId, 0x6A45);
    }
  }
}

TEST_F(Udev, ProbeFailuresAreStatusesNotGuesses) {
  UsbSpec noHidId = kMouse;
  noHidId.withHidId = false;
  Plug(noHidId);
  auto e = MakeUdevEnumerator();
  ASSERT_NE(e, nullptr);
  const auto hid = e->HidInterfaces();
  ASSERT_EQ(hid.size(), 1u);
  // Neither the ioctl (a mock node) nor HID_ID tells the IDs.
  EXPECT_EQ(e->ProbeHidInterface(hid[0]).status, HidProbeStatus::AttributesFailed);
  // The testbed has no such node: failing to open must be told apart from opening a node whose IDs
  // cannot be read.
  HidInterfaceRecord gone{"/dev/hidraw77", "", false};
  EXPECT_EQ(e->ProbeHidInterface(gone).status, HidProbeStatus::OpenFailed);
}

TEST_F(Udev, SearchPicksTheUpdateInterfaceOfTheReceiver) {
  Plug(kMouse);
  Plug(kReceiver);
  auto e = MakeUdevEnumerator();
  auto ports = MakeLinuxPortOpener();
  CHid hid(*ports, *e);
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  // hidraw0 has the same vendor and product IDs, so the IDs alone cannot settle the choice; the
  // declared update report does.
  EXPECT_EQ(hid.DevicePath(), "/dev/hidraw1");
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_RECEIVER);
}

struct SearchCase {
  const char* name;
  std::vector<UsbSpec> devices;
  bool found;
  bool massStorage;
  int deviceType;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// One process, one testbed per case.
class UdevSearch : public Udev, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(UdevSearch, Outcome) {
  const SearchCase& c = GetParam();
  for (const auto& d : c.devices) Plug(d);
  auto e = MakeUdevEnumerator();
  auto ports = MakeLinuxPortOpener();
  CHid hid(*ports, *e);
  EXPECT_EQ(hid.FindDevice(), c.found);
  EXPECT_EQ(g_bMassStorageMode.load(), c.massStorage);
  EXPECT_EQ(g_nDeviceType.load(), c.deviceType);
}

// The device type has three outcomes: 0 with nothing plugged in, DEVICE_TYPE_OTHER when devices
// exist but none is the receiver, and DEVICE_TYPE_RECEIVER. With both forms present the drive form
// wins, so massStorage is true. The names become test-name suffixes and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, UdevSearch,
    ::testing::Values(
        SearchCase{"nothing", {}, false, false, 0},
        SearchCase{"another_vendor_only", {kMouse}, false, false, DEVICE_TYPE_OTHER},
        SearchCase{"same_vendor_other_product", {kOtherVendorProduct}, false, false, DEVICE_TYPE_OTHER},
        SearchCase{"update_drive", {kMouse, kUpdateDrive}, true, true, DEVICE_TYPE_RECEIVER},
        SearchCase{"both_forms_at_once", {kReceiver, kUpdateDrive}, true, true, DEVICE_TYPE_RECEIVER}),
    [](const ::testing::TestParamInfo<SearchCase>& i) { return std::string(i.param.name); });

// Collects watcher events until `want` holds or a generous deadline passes.
std::vector<DeviceEvent> WaitForEvents(DeviceWatcher& w,
                                       const std::function<bool(const std::vector<DeviceEvent>&)>& want) {
  std::vector<DeviceEvent> all;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The condition is tested before each poll, so one that already holds returns at once. After a
  // timeout the events so far are returned and left to the caller's checks.
  while (!want(all) && Clock::now() < deadline) {
    // The 100 ms limit lets the loop look at the deadline again when nothing arrives; TakeEvents
    // runs either way.
    pollfd p{w.EventFd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    // The whole batch is kept, even past what want needs, so the callers' exact counts can notice
    // surplus events in it.
    for (DeviceEvent ev : w.TakeEvents()) all.push_back(ev);
  }
  return all;
}

int Count(const std::vector<DeviceEvent>& v, DeviceEvent e) {
  return static_cast<int>(std::count(v.begin(), v.end(), e));
}

TEST_F(Udev, WatcherTurnsHotplugIntoTheThreeEvents) {
  auto w = MakeUdevWatcher();
  ASSERT_NE(w, nullptr);
  ASSERT_GE(w->EventFd(), 0);
  ASSERT_TRUE(w->RegisterHidNotification());

  Plug(kReceiver);
  // Waiting with >= lets a surplus event end the wait too; the exact numbers are checked
  // afterwards.
  auto ev = WaitForEvents(*w, [](const auto& v) {
    return Count(v, DeviceEvent::Arrival) >= 2 && Count(v, DeviceEvent::DevNodesChanged) >= 1;
  });
  EXPECT_EQ(Count(ev, DeviceEvent::Arrival), 2) << "one per hidraw node";
  EXPECT_EQ(Count(ev, DeviceEvent::DevNodesChanged), 1) << "one per USB device, not per interface";
  EXPECT_EQ(Count(ev, DeviceEvent::RemoveComplete), 0);

  bed.Unplug(TreeChildFirst(kReceiver));
  // ev is replaced, so the counts below leave out the events collected for the plugging.
  ev = WaitForEvents(*w, [](const auto& v) {
    return Count(v, DeviceEvent::RemoveComplete) >= 2 && Count(v, DeviceEvent::DevNodesChanged) >= 1;
  });
  EXPECT_EQ(Count(ev, DeviceEvent::RemoveComplete), 2);
  EXPECT_EQ(Count(ev, DeviceEvent::DevNodesChanged), 1);
  EXPECT_TRUE(w->TakeEvents().empty()) << "nothing else queued";
}

TEST_F(Udev, HidEventsWaitForTheRegistration) {
  auto w = MakeUdevWatcher();
  ASSERT_NE(w, nullptr);
  Plug(kMouse);
  auto ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::DevNodesChanged) >= 1; });
  // Give a stray hidraw event the time to arrive too.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Events that came during the sleep are added, so the zero Arrival count covers them too.
  for (DeviceEvent e : w->TakeEvents()) ev.push_back(e);
  EXPECT_EQ(Count(ev, DeviceEvent::DevNodesChanged), 1);
  EXPECT_EQ(Count(ev, DeviceEvent::Arrival), 0);

  ASSERT_TRUE(w->RegisterHidNotification());
  bed.Unplug(TreeChildFirst(kMouse));
  ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::RemoveComplete) >= 1; });
  // The mouse has one descriptor, so one hidraw node goes away.
  EXPECT_EQ(Count(ev, DeviceEvent::RemoveComplete), 1);

  // From here on the new hidraw node must bring no Arrival.
  w->UnregisterHidNotification();
  UsbSpec again = kMouse;  // a replugged device gets new names
  again.port = "1-7";
  again.firstHidraw = 7;
  Plug(again);
  ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::DevNodesChanged) >= 1; });
  EXPECT_EQ(Count(ev, DeviceEvent::Arrival), 0);
}

TEST_F(Udev, ModeSwitchSeenByTheNextSearch) {
  auto e = MakeUdevEnumerator();
  auto ports = MakeLinuxPortOpener();
  auto w = MakeUdevWatcher();
  ASSERT_NE(w, nullptr);
  CHid hid(*ports, *e);
  // A raw pointer through which FindDevice registers for HID events; this test never registers
  // itself. w is declared before hid and is therefore destroyed after it.
  hid.m_hNotifyWnd = w.get();

  Plug(kMouse);
  Plug(kReceiver);
  ASSERT_TRUE(hid.FindDevice());
  ASSERT_FALSE(g_bMassStorageMode.load());
  // Two devices were plugged in, so two DevNodesChanged are due; taking them off the queue here
  // keeps them out of later waits.
  WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::DevNodesChanged) >= 2; });

  // The receiver drops off the bus and comes back as its update drive.
  bed.Unplug(TreeChildFirst(kReceiver));
  auto ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::RemoveComplete) >= 2; });
  EXPECT_EQ(Count(ev, DeviceEvent::RemoveComplete), 2) << "registered by the first search";
  EXPECT_FALSE(hid.FindDevice());
  // A failed search must also undo what the first one stored: the found flag drops and the type
  // goes from receiver to other.
  EXPECT_FALSE(hid.m_bDeviceFound.load());
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_OTHER) << "the mouse stays";

  Plug(kUpdateDrive);
  ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::DevNodesChanged) >= 1; });
  EXPECT_GE(Count(ev, DeviceEvent::DevNodesChanged), 1);
  // The update drive has no hidraw node, so this search has to succeed on the USB side alone.
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_TRUE(g_bMassStorageMode.load());
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_RECEIVER);

  // And back: the update drive goes, the HID form returns.
  bed.Unplug(TreeChildFirst(kUpdateDrive));
  UsbSpec back = kReceiver;
  back.port = "1-5";
  // Two nodes counted from 5 are hidraw5 and hidraw6; the update descriptor is the second, hence
  // the path expected below.
  back.firstHidraw = 5;
  Plug(back);
  ev = WaitForEvents(*w, [](const auto& v) { return Count(v, DeviceEvent::Arrival) >= 2; });
  EXPECT_EQ(Count(ev, DeviceEvent::Arrival), 2);
  EXPECT_TRUE(hid.FindDevice());
  // The previous search set this flag, so the search itself has to clear it; the fixture resets it
  // only around the whole test.
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_EQ(hid.DevicePath(), "/dev/hidraw6");
}

// The update drive's block devices: a disk with one partition under the
// receiver in update-drive mode, and a disk of the machine's own.
std::string BlockRecords() {
  const std::string usb = "/sys" + UsbDevicePath(kUpdateDrive);
  // The disk's path lies below the USB device's path, which is what makes that device its ancestor
  // in sysfs.
  const std::string disk = UsbDevicePath(kUpdateDrive) +
                           "/1-3:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  // In these records P is the sysfs path, E a udev property, A a sysfs attribute and N the device
  // node; a blank line ends each record. sda sits on an ATA path with no USB ancestor, so it must
  // not count as a receiver volume.
  return "P: " + UsbDevicePath(kUpdateDrive) + "/1-3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
         "P: " + disk + "\nE: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/sdb\n"
         "E: MAJOR=8\nE: MINOR=16\nA: dev=8:16\nN: sdb\n\n"
         "P: " + disk + "/sdb1\nE: SUBSYSTEM=block\nE: DEVTYPE=partition\nE: DEVNAME=/dev/sdb1\n"
         "E: MAJOR=8\nE: MINOR=17\nA: dev=8:17\nN: sdb1\n\n"
         "P: /devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda\n"
         "E: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/sda\nE: MAJOR=8\nE: MINOR=0\n"
         "A: dev=8:0\nN: sda\n\n";
}

TEST_F(Udev, ReceiverVolumesAreFoundThroughTheirUsbAncestor) {
  Plug(kUpdateDrive);
  ASSERT_TRUE(bed.Add(BlockRecords()));
  const auto volumes = UdevReceiverVolumes();
  ASSERT_EQ(volumes.size(), 1u) << "the partition holds the volume, not its disk";
  EXPECT_EQ(volumes[0].devnode, "/dev/sdb1");
  EXPECT_EQ(volumes[0].major, 8u);
  EXPECT_EQ(volumes[0].minor, 17u);

  // Mounted or not, as the mount table says.
  const auto table = std::filesystem::temp_directory_path() /
                     ("kavrix-udev-mountinfo-" + std::to_string(::getpid()));
  MountDriveSources s;
  s.mountInfo = table;
  // The mount points in the table are not really mounted, so the capacity is supplied here instead
  // of being asked of the system.
  s.capacity = [](const std::string&) { return std::optional<std::uint64_t>(106496); };
  auto drives = MakeMountDriveList(s);

  // The temporary stream closes at the end of the statement, so the table is on disk before the
  // next call reads it. It lists only 8:0, which leaves sdb1 unmounted.
  std::ofstream(table) << "22 1 8:0 / / rw - ext4 /dev/sda rw\n";
  EXPECT_EQ(drives->UnmountedReceiverVolumes(), std::vector<std::string>{"/dev/sdb1"});
  ASSERT_EQ(drives->Drives().size(), 1u);
  EXPECT_FALSE(drives->Drives()[0].isReceiver);

  // Replaces the table under the same drives object, which must therefore read it anew. The added
  // line has 8:17, the numbers of sdb1, so that volume leaves the unmounted list and its drive is
  // marked as the receiver's.
  std::ofstream(table) << "22 1 8:0 / / rw - ext4 /dev/sda rw\n"
                          "50 22 8:17 / /media/u/ORVAN rw - vfat /dev/sdb1 rw\n";
  EXPECT_TRUE(drives->UnmountedReceiverVolumes().empty());
  const auto list = drives->Drives();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "/media/u/ORVAN");
  EXPECT_TRUE(list[0].isReceiver);
  std::filesystem::remove(table);
}

}  // namespace
}  // namespace kavrix
