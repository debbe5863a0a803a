// Choosing one of several receivers: what the CLI tells about the one the
// user named must be about that receiver, not about the first one found.
#include <gtest/gtest.h>

#include "app/cli/console.h"
#include "app/cli/receiver.h"
#include "device/chid.h"
#include "device/device_globals.h"
#include "scripted_devices.h"

namespace kavrix::cli {
namespace {

// Two receivers, each with its update interface and another one with the
// same IDs. Naming the other interface of the second receiver is refused
// with a hint that names the second receiver's update interface.
TEST(CliReceivers, TheInterfaceHintNamesTheSameReceiversUpdateInterface) {
  test::ScriptedEnumerator enumerator;
  const auto iface = [](const char* path, const char* port, bool update) {
    test::ScriptedInterface i =
        test::Iface(path, HidProbeStatus::Ok, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID, update);
    i.record.portPath = port;
    return i;
  };
  enumerator.hid = {iface("/dev/hidraw0", "1-1", true), iface("/dev/hidraw1", "1-1", false),
                    iface("/dev/hidraw2", "1-2", true), iface("/dev/hidraw3", "1-2", false)};
  test::ScriptedOpener opener;
  struct Case {
    const char* named;
    const char* hint;
  };
  for (const Case& c : {Case{"/dev/hidraw3", "that is /dev/hidraw2."}, Case{"/dev/hidraw1", "that is /dev/hidraw0."}}) {
    SCOPED_TRACE(c.named);
    g_bMassStorageMode = false;
    CHid hid(opener, enumerator);
    Console console(ConsoleOptions{});
    ::testing::internal::CaptureStderr();
    const ReceiverMode mode = DetectReceiver(hid, enumerator, c.named, console);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mode, ReceiverMode::None);
    EXPECT_NE(err.find("not the one that carries updates; " + std::string(c.hint)), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kavrix::cli
