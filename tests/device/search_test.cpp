// The device search rules against a scripted enumerator.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "device/chid.h"
#include "device/device_globals.h"
#include "tests/device/scripted_devices.h"

namespace kavrix {
namespace {

using test::Iface;
using test::UsbById;
using test::UsbByText;

// Drives the ID parsing and the search in CHid with hand-written device lists. A search looks at
// the USB records first, and an update-drive product ID there ends it in mass-storage mode.
// Otherwise it probes the HID interfaces and picks a matching one, preferring one that declares
// the update report. Results show up in members of hid and in two process-wide globals, which the
// fixture resets around its tests. Many tests search several times on one hid, because what
// carries over between searches is part of what they check.
constexpr std::uint16_t VID = KAVRIX_VENDOR_ID;
constexpr std::uint16_t PID_HID = RECEIVER_HID_PRODUCT_ID;
constexpr auto OK = HidProbeStatus::Ok;

TEST(ParseInstanceIds, Table) {
  struct Case {
    const char* text;
    bool parsed;
    std::uint16_t vid, pid;
  };
  // At most four digits are read after each tag and the rest is ignored: VID_7C5D1 gives 0x7C5D.
  // Shorter runs are taken as they are, so VID_12 gives 0x0012. Both tags need at least one digit,
  // or there is no result at all.
  const Case cases[] = {
      {"USB\\VID_7C5D&PID_6A33\\5&2A1B3C&0&1", true, 0x7C5D, 0x6A33},
      {"USB\\VID_7c5d&PID_6a45\\x", true, 0x7C5D, 0x6A45},        // lower-case digits
      {"USB\\VID_7C5D\\5&2A1B3C&0&1", false, 0, 0},               // VID_ without PID_
      {"USB\\PID_6A33", false, 0, 0},                             // PID_ without VID_
      {"USB\\vid_7C5D&pid_6A33", false, 0, 0},                    // tags are case-sensitive
      {"USB\\VID_&PID_6A33", false, 0, 0},                        // no digits after the tag
      {"USB\\VID_7C5D&PID_zz", false, 0, 0},
      {"PID_6A42&VID_7C5D", true, 0x7C5D, 0x6A42},                // order does not matter
      {"USB\\VID_7C5D1&PID_6A331", true, 0x7C5D, 0x6A33},         // at most four digits
      {"USB\\VID_12&PID_3", true, 0x0012, 0x0003},                // fewer digits
      {"USB\\VID_7C5D&PID_6A33&VID_1111&PID_2222", true, 0x7C5D, 0x6A33},  // first of each
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ids = ParseInstanceIds(c.text);
    ASSERT_EQ(ids.has_value(), c.parsed);
    if (ids) {
      EXPECT_EQ(ids->vendorId, c.vid);
      EXPECT_EQ(ids->productId, c.pid);
    }
  }
}

TEST(CheckDeviceIds, OnlyTheReceiverHidIdsMatch) {
  struct Case {
    std::uint16_t vid, pid;
    bool match;
  };
  const Case cases[] = {
      {0x7C5D, 0x6A45, true}, {0x7C5D, 0x6A33, false}, {0x7C5D, 0x0000, false},
      {0x046D, 0x6A45, false}, {0x0000, 0x0000, false},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that a type left by the row before cannot pass for this row's
    // result.
    g_nDeviceType = 0;
    EXPECT_EQ(CheckDeviceIds(c.vid, c.pid), c.match);
    EXPECT_EQ(g_nDeviceType.load(), c.match ? DEVICE_TYPE_RECEIVER : DEVICE_TYPE_OTHER);
  }
}

class Search : public ::testing::Test {
 protected:
  // The two globals outlive any single CHid, so a value left by another test would otherwise leak
  // into this one. The watcher has to be attached before the first search, since searching is what
  // triggers the registration.
  void SetUp() override {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
    hid.m_hNotifyWnd = &watcher;
  }
  void TearDown() override {
    g_nDeviceType = 0;
    g_bMassStorageMode = false;
  }

  test::ScriptedEnumerator devices;
  test::ScriptedOpener opener;
  test::CountingWatcher watcher;
  // Declared last because it is built from opener and devices. It is also destroyed first, while
  // those two and the watcher it points to still exist.
  CHid hid{opener, devices};
};

TEST_F(Search, EachUpdateDriveProductIdMeansMassStorageMode) {
  for (std::uint16_t pid : MASS_STORAGE_PRODUCT_IDS) {
    for (bool asText : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << pid << (asText ? " as text" : " as ids"));
      char text[64];
      std::snprintf(text, sizeof text, "USB\\VID_7C5D&PID_%04X\\0001", pid);
      // A foreign USB device comes first, so the scan must go past a record that does not match.
      // The same ID is tried in both forms: 0x6A33 becomes USB\VID_7C5D&PID_6A33\0001 when given
      // as text.
      devices.usb = {UsbById(0x046D, 0xC52B), asText ? UsbByText(text) : UsbById(VID, pid)};
      g_nDeviceType = 0;
      EXPECT_TRUE(hid.FindDevice());
      EXPECT_TRUE(g_bMassStorageMode.load());
      EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_RECEIVER);
    }
  }
  // The fixture lives through all the loop passes, so this zero covers every product ID in both
  // forms.
  EXPECT_EQ(devices.hidCalls.load(), 0) << "the HID stage ran in mass-storage mode";
  EXPECT_EQ(watcher.registrations, 0);
}

TEST_F(Search, MassStorageModeWinsOverAReceiverHidInterface) {
  devices.usb = {UsbById(VID, PID_HID), UsbById(VID, 0x6A43)};
  devices.hid = {Iface("/dev/hidraw0", OK, VID, PID_HID, true)};
  hid.m_bDeviceFound = false;
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_TRUE(g_bMassStorageMode.load());
  EXPECT_FALSE(hid.m_bDeviceFound.load()) << "m_bDeviceFound keeps its earlier value";
  // The HID list holds a perfect match, yet it must not even be probed once the USB stage has
  // decided.
  EXPECT_EQ(devices.TotalProbes(), 0);
  EXPECT_EQ(hid.DevicePath(), "");
}

TEST_F(Search, UsbRecordsThatDoNotNameTheUpdateDriveAreIgnored) {
  // Each of these alone must not be taken for the update drive.
  const UsbDeviceRecord records[] = {
      UsbByText("USB\\VID_7C5D\\6A33"),             // VID_ without PID_
      UsbByText("USB\\VID_7C5D&PID_6A45\\1"),       // the HID form
      UsbByText("USB\\VID_1234&PID_6A33\\1"),       // another vendor
      UsbByText("USB\\vid_7c5d&pid_6a33\\1"),       // tags must be upper case
      UsbDeviceRecord{"", VID, std::nullopt},       // half-known IDs, no text
      UsbByText(""),
  };
  for (const UsbDeviceRecord& rec : records) {
    SCOPED_TRACE(rec.instanceId);
    devices.usb = {rec};
    EXPECT_FALSE(hid.FindDevice());
    EXPECT_FALSE(g_bMassStorageMode.load());
  }
  // One HID enumeration per record proves that each search went on to the HID stage instead of
  // stopping at the USB record.
  EXPECT_EQ(devices.hidCalls.load(), static_cast<int>(std::size(records)));
}

TEST_F(Search, EachSearchClearsMassStorageModeFirst) {
  devices.usb = {UsbById(VID, 0x6A33)};
  ASSERT_TRUE(hid.FindDevice());
  ASSERT_TRUE(g_bMassStorageMode.load());
  devices.usb.clear();
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
}

TEST_F(Search, FindsTheReceiverHidInterface) {
  devices.usb = {UsbById(VID, PID_HID)};
  devices.hid = {Iface("/dev/hidraw0", OK, 0x046D, 0xC52B),
                 Iface("/dev/hidraw3", OK, VID, PID_HID, true)};
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_TRUE(hid.m_bDeviceFound.load());
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_RECEIVER);
  EXPECT_EQ(hid.DevicePath(), "/dev/hidraw3");
  EXPECT_FALSE(hid.AccessDenied());
  // The probe read the IDs; the search itself opened nothing more.
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(Search, PrefersTheInterfaceThatDeclaresTheUpdateReport) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedInterface> hid;
    const char* expected;
  };
  // The flag only ranks interfaces that already match by ID and can be read. In the last row
  // hidraw8 declares the report but its probe failed, so hidraw7 is chosen although it does not
  // declare it.
  const Case cases[] = {
      {"declaring one listed second",
       {Iface("/dev/hidraw1", OK, VID, PID_HID), Iface("/dev/hidraw2", OK, VID, PID_HID, true)},
       "/dev/hidraw2"},
      {"none declares: first matching",
       {Iface("/dev/hidraw4", OK, 0x1111, 0x2222), Iface("/dev/hidraw5", OK, VID, PID_HID),
        Iface("/dev/hidraw6", OK, VID, PID_HID)},
       "/dev/hidraw5"},
      {"declaring one cannot be read: first other matching",
       {Iface("/dev/hidraw7", OK, VID, PID_HID),
        Iface("/dev/hidraw8", HidProbeStatus::AttributesFailed, VID, PID_HID, true)},
       "/dev/hidraw7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same hid serves all rows, so each search must replace the path chosen by the one before.
    devices.hid = c.hid;
    EXPECT_TRUE(hid.FindDevice());
    EXPECT_EQ(hid.DevicePath(), c.expected);
  }
}

TEST_F(Search, AnotherProductOfTheVendorIsNotTheReceiver) {
  devices.hid = {Iface("/dev/hidraw0", OK, VID, 0x6A46)};
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(hid.m_bDeviceFound.load());
  // The interface was readable, so its IDs were compared and the type was written. That differs
  // from a search in which no interface could be examined.
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_OTHER);
}

TEST_F(Search, NoExaminableInterfaceLeavesTheDeviceTypeAlone) {
  devices.hid = {Iface("/dev/hidraw0", HidProbeStatus::OpenFailed, 0, 0),
                 Iface("/dev/hidraw1", HidProbeStatus::AttributesFailed, 0, 0),
                 Iface("/dev/hidraw2", HidProbeStatus::PermissionDenied, 0x046D, 0xC52B)};
  // With no interface that could be read, the search has learned nothing about the type, so
  // whatever value was there before must survive.
  for (int before : {0, DEVICE_TYPE_RECEIVER, DEVICE_TYPE_OTHER}) {
    g_nDeviceType = before;
    EXPECT_FALSE(hid.FindDevice());
    EXPECT_EQ(g_nDeviceType.load(), before);
    EXPECT_FALSE(hid.AccessDenied()) << "the denied interface is not the receiver";
  }
  devices.hid.clear();
  // An empty list behaves the same way: 7 goes in and 7 comes out.
  g_nDeviceType = 7;
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_EQ(g_nDeviceType.load(), 7);
}

TEST_F(Search, EveryInterfaceIsProbedOncePerSearch) {
  devices.hid = {Iface("/dev/hidraw0", HidProbeStatus::OpenFailed, 0, 0),
                 Iface("/dev/hidraw1", HidProbeStatus::AttributesFailed, 0, 0),
                 Iface("/dev/hidraw2", OK, 0x046D, 0xC52B),
                 Iface("/dev/hidraw3", OK, VID, 0x6A46)};
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(hid.FindDevice());
  for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}) {
    // None of the four is the receiver, so the search has no reason to end early. Two searches
    // give exactly two probes per path, which also shows that a failed probe is not repeated
    // within a search and is tried again in the next.
    EXPECT_EQ(devices.Probes(path), 2) << path;
  }
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_OTHER);
}

TEST_F(Search, UnplugWhileAnotherHidDeviceStays) {
  devices.usb = {UsbById(VID, PID_HID), UsbById(0x046D, 0xC52B)};
  devices.hid = {Iface("/dev/hidraw0", OK, 0x046D, 0xC52B),
                 Iface("/dev/hidraw1", OK, VID, PID_HID, true)};
  ASSERT_TRUE(hid.FindDevice());
  ASSERT_EQ(hid.DevicePath(), "/dev/hidraw1");

  // Removes the receiver from both lists: it is the first USB record and the last HID interface.
  // The other device stays, so the second search still has something to examine and sets the type
  // to other.
  devices.usb.erase(devices.usb.begin());
  devices.hid.pop_back();
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_FALSE(hid.m_bDeviceFound.load());
  EXPECT_EQ(g_nDeviceType.load(), DEVICE_TYPE_OTHER);
  // A path that is not empty therefore does not mean the receiver is present; m_bDeviceFound tells
  // that.
  EXPECT_EQ(hid.DevicePath(), "/dev/hidraw1") << "the last path found is kept";
}

TEST_F(Search, RegistersOnceAndNeverFromMassStorageMode) {
  devices.usb = {UsbById(VID, 0x6A35)};
  ASSERT_TRUE(hid.FindDevice());
  EXPECT_EQ(watcher.registrations, 0);

  devices.usb.clear();
  devices.hid = {Iface("/dev/hidraw0", OK, VID, PID_HID, true)};
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_TRUE(hid.FindDevice());
  devices.hid.clear();
  EXPECT_FALSE(hid.FindDevice());
  // Three searches reached the HID stage, two with the receiver and one without, and they share a
  // single registration.
  EXPECT_EQ(watcher.registrations, 1);
}

TEST_F(Search, AFailedRegistrationIsNotRetriedAndChangesNoResult) {
  watcher.succeed = false;
  devices.hid = {Iface("/dev/hidraw0", OK, VID, PID_HID, true)};
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_TRUE(hid.FindDevice());
  // The second search would raise this to 2 if only a successful registration were remembered.
  EXPECT_EQ(watcher.registrations, 1);
}

// This hid gets no watcher, so the direct call returns false while the search still succeeds. The
// fixture is not used here, which is why the test resets the device type itself at the end.
TEST(SearchWithoutWatcher, RegistrationFailsQuietly) {
  test::ScriptedEnumerator devices;
  test::ScriptedOpener opener;
  CHid hid(opener, devices);
  devices.hid = {Iface("/dev/hidraw0", OK, VID, PID_HID, true)};
  EXPECT_FALSE(hid.RegisterHidNotification());
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_TRUE(hid.m_bDeviceFound.load());
  g_nDeviceType = 0;
}

TEST_F(Search, ADeniedReceiverInterfaceIsReportedAsNoAccess) {
  devices.usb = {UsbById(VID, PID_HID)};
  // The denied probe still carries the receiver's IDs, and that is what turns a plain miss into a
  // reported denial. A denied interface with foreign IDs does not set the flag.
  devices.hid = {Iface("/dev/hidraw0", OK, 0x046D, 0xC52B),
                 Iface("/dev/hidraw1", HidProbeStatus::PermissionDenied, VID, PID_HID, true)};
  EXPECT_FALSE(hid.FindDevice());
  EXPECT_TRUE(hid.AccessDenied());
  EXPECT_FALSE(hid.m_bDeviceFound.load());

  // Once the rule is in place the same search finds it and forgets the denial.
  devices.hid[1].probe.status = OK;
  EXPECT_TRUE(hid.FindDevice());
  EXPECT_FALSE(hid.AccessDenied());
}

TEST_F(Search, OpenHidDeviceHandsTheOpenedInterfaceToTheCaller) {
  devices.hid = {Iface("/dev/hidraw2", OK, VID, PID_HID, true)};
  std::unique_ptr<HidPort> port;
  // No search comes before this call: OpenHidDevice finds the interface itself, opens it once and
  // passes ownership out through the pointer.
  EXPECT_TRUE(hid.OpenHidDevice(&port));
  EXPECT_NE(port, nullptr);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"/dev/hidraw2"});

  // Gone (or locked) between probe and open: not found, the caller gets nothing.
  for (HidOpenError why : {HidOpenError::NotFound, HidOpenError::PermissionDenied}) {
    opener.failWith = why;
    std::unique_ptr<HidPort> none;
    EXPECT_FALSE(hid.OpenHidDevice(&none));
    EXPECT_EQ(none, nullptr);
    // The probe succeeds in both passes, so the flag here can only come from the error of the
    // open. NotFound leaves it false and PermissionDenied sets it.
    EXPECT_EQ(hid.AccessDenied(), why == HidOpenError::PermissionDenied);
  }
}

TEST_F(Search, SearchesFromTwoThreadsRunOneAfterTheOther) {
  // Each enumerator call now takes at least 2 ms, which gives two unsynchronized searches ample
  // time to meet inside one.
  devices.slow = true;
  devices.usb = {UsbById(VID, PID_HID), UsbById(0x046D, 0xC52B)};
  devices.hid = {Iface("/dev/hidraw0", OK, 0x046D, 0xC52B),
                 Iface("/dev/hidraw1", OK, VID, PID_HID, true)};
  std::atomic<int> found{0};
  {
    std::jthread a([&] {
      // FindDevice returns a bool that adds 1 on success, so two threads with 20 searches each
      // must reach 40. Both jthreads join at the end of the enclosing block, before the counters
      // are read.
      for (int i = 0; i < 20; ++i) found += hid.FindDevice();
    });
    std::jthread b([&] {
      for (int i = 0; i < 20; ++i) found += hid.FindDevice();
    });
  }
  EXPECT_EQ(found.load(), 40);
  // A maximum of 1 means no enumerator call began while another was active, in either thread.
  EXPECT_EQ(devices.maxOverlap.load(), 1);
  EXPECT_EQ(watcher.registrations, 1);
}

}  // namespace
}  // namespace kavrix
