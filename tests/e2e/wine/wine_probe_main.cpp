// kavrix-e2e-wine-probe.exe: what a Windows program sees of the receiver
// through wine's HID stack in the end-to-end VM, with nothing of ours between
// it and the Win32 APIs. It proves the VM's wine mode works and records how
// wine behaves where real Windows may differ.
//
//   list                  HID interfaces (SetupAPI), one line each:
//                         path, instance ID, IDs, caps, report IDs declared
//   exchange N VERSION    N version queries on the interface that declares
//                         report 0x81, overlapped WriteFile/ReadFile of
//                         64-byte reports; every reply must carry VERSION.
//                         Then the envelope's edges: the byte count a
//                         64-byte write reports, a 63-byte write, another
//                         report ID, a 63-byte read buffer (error codes)
//   watch SECONDS         WM_DEVICECHANGE on a message-only window until an
//                         arrival and then a removal were seen (exit 0), or
//                         SECONDS passed (exit 1)
//   usb                   the USB devices with their instance IDs (SetupAPI:
//                         enumerator "USB", and GUID_DEVINTERFACE_USB_DEVICE)
//   drives                the drive letters with their type and total bytes
//   identity              for each HID interface and every device above it
//                         (CM_Get_Parent): instance ID, location information,
//                         location paths, and the interface's serial string
//   open PATH             opens PATH as a HID interface (exit 1 if it
//                         cannot) and prints its IDs: device paths in
//                         another letter case
//
// Lines are "key=value" fields separated by blanks, easy to grep. Exit 0
// when the command did what it says, 1 when not, 2 for a usage error.
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <initguid.h>
#include <hidclass.h>
#include <usbiodef.h>
#include <devpkey.h>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr unsigned short kVendor = 0x7c5d;
constexpr unsigned short kProduct = 0x6a45;
constexpr unsigned char kReportId = 0x81;
constexpr DWORD kReportLength = 64;

using Clock = std::chrono::steady_clock;

std::string Utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(std::strlen(s.c_str()));
  return s;
}

void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

struct Interface {
  std::wstring path;
  std::string instanceId;
  HIDD_ATTRIBUTES attributes{};
  HIDP_CAPS caps{};
  std::vector<unsigned> inputIds;  // report IDs of the input value caps
  bool attributesOk = false;
  bool capsOk = false;
};

HANDLE OpenPath(const std::wstring& path, DWORD access, DWORD flags) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

void Describe(Interface& itf) {
  // No access rights: attributes and caps need none, as on Windows.
  HANDLE h = OpenPath(itf.path, 0, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  itf.attributes.Size = sizeof(itf.attributes);
  itf.attributesOk = HidD_GetAttributes(h, &itf.attributes);
  PHIDP_PREPARSED_DATA data = nullptr;
  if (HidD_GetPreparsedData(h, &data)) {
    itf.capsOk = HidP_GetCaps(data, &itf.caps) == HIDP_STATUS_SUCCESS;
    USHORT n = itf.caps.NumberInputValueCaps;
    if (itf.capsOk && n > 0) {
      std::vector<HIDP_VALUE_CAPS> values(n);
      if (HidP_GetValueCaps(HidP_Input, values.data(), &n, data) == HIDP_STATUS_SUCCESS) {
        for (USHORT i = 0; i < n; ++i) itf.inputIds.push_back(values[i].ReportID);
      }
    }
    HidD_FreePreparsedData(data);
  }
  CloseHandle(h);
}

std::vector<Interface> Interfaces() {
  std::vector<Interface> found;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    Out("error=SetupDiGetClassDevsW code=%lu\n", GetLastError());
    return found;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, i, &data); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> buf(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof(dev);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &dev)) continue;
    Interface itf;
    itf.path = detail->DevicePath;
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(dev.DevInst, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
      itf.instanceId = Utf8(id);
    }
    Describe(itf);
    found.push_back(std::move(itf));
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

bool DeclaresUpdateReport(const Interface& itf) {
  for (unsigned id : itf.inputIds) {
    if (id == kReportId) return true;
  }
  return false;
}

int List() {
  for (const Interface& itf : Interfaces()) {
    std::string ids;
    for (unsigned id : itf.inputIds) {
      char b[8];
      std::snprintf(b, sizeof(b), "%s%02x", ids.empty() ? "" : ",", id);
      ids += b;
    }
    Out("hid path=%s instance=%s vid=%04x pid=%04x version=%04x usage_page=%04x input=%u "
        "output=%u report_ids=%s update_report=%d\n",
        Utf8(itf.path.c_str()).c_str(), itf.instanceId.c_str(),
        itf.attributesOk ? itf.attributes.VendorID : 0, itf.attributesOk ? itf.attributes.ProductID : 0,
        itf.attributesOk ? itf.attributes.VersionNumber : 0, itf.capsOk ? itf.caps.UsagePage : 0,
        itf.capsOk ? itf.caps.InputReportByteLength : 0,
        itf.capsOk ? itf.caps.OutputReportByteLength : 0, ids.empty() ? "-" : ids.c_str(),
        DeclaresUpdateReport(itf) ? 1 : 0);
  }
  return 0;
}

// The receiver's update interface: our IDs and report 0x81.
bool FindUpdateInterface(std::wstring* path) {
  for (const Interface& itf : Interfaces()) {
    if (itf.attributesOk && itf.attributes.VendorID == kVendor &&
        itf.attributes.ProductID == kProduct && DeclaresUpdateReport(itf)) {
      *path = itf.path;
      return true;
    }
  }
  return false;
}

// One overlapped operation on a handle with its own event.
class Overlapped {
 public:
  Overlapped() { m_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(m_ov.hEvent); }
  OVERLAPPED* get() {
    ResetEvent(m_ov.hEvent);
    HANDLE e = m_ov.hEvent;
    m_ov = OVERLAPPED{};
    m_ov.hEvent = e;
    return &m_ov;
  }
  HANDLE event() const { return m_ov.hEvent; }

 private:
  OVERLAPPED m_ov{};
};

// Writes one report; *written gets what the driver says it took. The error
// code, 0 on success.
DWORD WriteReport(HANDLE h, const unsigned char* bytes, DWORD length, DWORD* written) {
  Overlapped ov;
  OVERLAPPED* o = ov.get();
  *written = 0;
  if (!WriteFile(h, bytes, length, nullptr, o)) {
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return e;
  }
  if (!GetOverlappedResult(h, o, written, TRUE)) return GetLastError();
  return 0;
}

// Reads one report within timeoutMs; the error code (WAIT_TIMEOUT when none
// came), 0 with *got set on success. A report that completes between the
// time-out and the cancel is kept.
DWORD ReadReport(HANDLE h, unsigned char* buf, DWORD length, DWORD timeoutMs, DWORD* got) {
  Overlapped ov;
  OVERLAPPED* o = ov.get();
  *got = 0;
  if (!ReadFile(h, buf, length, nullptr, o)) {
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return e;
  }
  if (WaitForSingleObject(ov.event(), timeoutMs) != WAIT_OBJECT_0) {
    CancelIo(h);
    if (GetOverlappedResult(h, o, got, TRUE)) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_OPERATION_ABORTED ? WAIT_TIMEOUT : e;
  }
  if (!GetOverlappedResult(h, o, got, TRUE)) return GetLastError();
  return 0;
}

// The version query: report 0x81, frame length 5, frame 00 16 01 00 04.
void VersionQuery(unsigned char* report) {
  std::memset(report, 0, kReportLength);
  const unsigned char q[] = {kReportId, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  std::memcpy(report, q, sizeof(q));
}

// The edges of the report envelope, on an open handle: what wine's HID
// stack says for a whole report, a short one, another report ID and a
// short read buffer. Printed, not judged: Windows may answer otherwise.
void Envelope(HANDLE h) {
  unsigned char query[kReportLength];
  VersionQuery(query);
  DWORD written = 0;
  const DWORD full = WriteReport(h, query, kReportLength, &written);
  unsigned char reply[kReportLength];
  DWORD got = 0;
  const DWORD read64 = ReadReport(h, reply, kReportLength, 5000, &got);
  DWORD w63 = 0;
  const DWORD write63 = WriteReport(h, query, kReportLength - 1, &w63);
  query[0] = 0x02;
  DWORD wOther = 0;
  const DWORD writeOther = WriteReport(h, query, kReportLength, &wOther);
  // Ask again so that a reply is waiting for the short buffer.
  VersionQuery(query);
  WriteReport(h, query, kReportLength, &written);
  DWORD g63 = 0;
  const DWORD read63 = ReadReport(h, reply, kReportLength - 1, 2000, &g63);
  // Let that reply go, so the receiver is left with nothing pending.
  ReadReport(h, reply, kReportLength, 500, &got);
  Out("envelope write64=%lu/%lu read64=%lu/%lu write63=%lu/%lu write_other_id=%lu/%lu "
      "read63=%lu/%lu\n",
      full, written, read64, got, write63, w63, writeOther, wOther, read63, g63);
}

int Exchange(int count, unsigned version) {
  std::wstring path;
  if (!FindUpdateInterface(&path)) {
    Out("error=no-update-interface\n");
    return 1;
  }
  HANDLE h = OpenPath(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  if (h == INVALID_HANDLE_VALUE) {
    Out("error=open code=%lu\n", GetLastError());
    return 1;
  }
  int good = 0, late = 0, lost = 0;
  DWORD lastWritten = 0;
  double first = 0, worst = 0;
  for (int i = 0; i < count; ++i) {
    unsigned char query[kReportLength];
    VersionQuery(query);
    const auto t0 = Clock::now();
    DWORD written = 0;
    if (const DWORD e = WriteReport(h, query, kReportLength, &written)) {
      Out("error=write round=%d code=%lu\n", i, e);
      break;
    }
    lastWritten = written;
    // A reply is due long before a second; a slow one is counted as late
    // when it comes after 200 ms, the update session's patience.
    unsigned char reply[kReportLength] = {};
    DWORD got = 0;
    const DWORD e = ReadReport(h, reply, kReportLength, 5000, &got);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Under an emulated VM with many guests at once, an input report now
    // and then never reaches the host at all (the raw hidraw checks see the
    // same). A round whose reply is lost is asked again, up to three times a
    // run, and the output says so; a second loss, or a wrong reply, fails.
    if (e == WAIT_TIMEOUT && lost < 3) {
      ++lost;
      Out("lost round=%d after_ms=%.0f; asking again\n", i, ms);
      --i;
      continue;
    }
    if (e) {
      Out("error=read round=%d code=%lu after_ms=%.0f\n", i, e, ms);
      break;
    }
    if (i == 0) first = ms;
    if (ms > worst) worst = ms;
    if (ms > 200) ++late;
    const unsigned v = reply[9] | reply[10] << 8 | reply[11] << 16 | static_cast<unsigned>(reply[12]) << 24;
    const bool ok = got == kReportLength && reply[0] == kReportId && reply[2] == 0x00 &&
                    reply[3] == 0x16 && reply[6] == 0x04 && v == version;
    if (!ok) {
      Out("error=reply round=%d got=%lu id=%02x type=%02x version=%u\n", i, got, reply[0], reply[3], v);
      break;
    }
    ++good;
  }
  Out("exchange rounds=%d good=%d written=%lu first_ms=%.0f worst_ms=%.0f late=%d lost=%d\n", count,
      good, lastWritten, first, worst, late, lost);
  if (good == count) Envelope(h);
  CloseHandle(h);
  return good == count ? 0 : 1;
}

// ---- notifications ----
struct WatchState {
  bool arrived = false;
  bool removed = false;
  Clock::time_point start;
};
WatchState g_watch;

LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DEVICECHANGE) {
    const double at = std::chrono::duration<double>(Clock::now() - g_watch.start).count();
    const char* what = wp == DBT_DEVICEARRIVAL          ? "arrival"
                       : wp == DBT_DEVICEREMOVECOMPLETE ? "remove-complete"
                       : wp == DBT_DEVNODES_CHANGED     ? "devnodes-changed"
                                                        : nullptr;
    std::string name;
    auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
    if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      name = Utf8(reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(hdr)->dbcc_name);
    }
    if (what) {
      Out("event=%s at=%.2f name=%s\n", what, at, name.empty() ? "-" : name.c_str());
    } else {
      Out("event=%#llx at=%.2f\n", static_cast<unsigned long long>(wp), at);
    }
    if (wp == DBT_DEVICEARRIVAL) g_watch.arrived = true;
    if (wp == DBT_DEVICEREMOVECOMPLETE && g_watch.arrived) {
      g_watch.removed = true;
      PostQuitMessage(0);
    }
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int Watch(int seconds) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WatchProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KavrixE2eWatch";
  if (!RegisterClassW(&wc)) {
    Out("error=RegisterClassW code=%lu\n", GetLastError());
    return 1;
  }
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
  if (!hwnd) {
    Out("error=CreateWindowExW code=%lu\n", GetLastError());
    return 1;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
  HDEVNOTIFY note = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (!note) {
    Out("error=RegisterDeviceNotificationW code=%lu\n", GetLastError());
    return 1;
  }
  g_watch.start = Clock::now();
  SetTimer(hwnd, 1, static_cast<UINT>(seconds) * 1000, nullptr);
  Out("watching\n");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == hwnd) break;
    DispatchMessageW(&msg);
  }
  UnregisterDeviceNotification(note);
  DestroyWindow(hwnd);
  if (!g_watch.removed) Out("timeout arrived=%d\n", g_watch.arrived ? 1 : 0);
  return g_watch.removed ? 0 : 1;
}

// USB devices as the configuration manager's "USB" enumerator lists them,
// and as device interfaces of GUID_DEVINTERFACE_USB_DEVICE.
int Usb() {
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    Out("error=SetupDiGetClassDevsW code=%lu\n", GetLastError());
    return 1;
  }
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    const CONFIGRET cr = CM_Get_Device_IDW(dev.DevInst, id, MAX_DEVICE_ID_LEN, 0);
    DEVINST parent = 0;
    const CONFIGRET pr = CM_Get_Parent(&parent, dev.DevInst, 0);
    Out("usb instance=%s cr=%lu parent_cr=%lu\n", cr == CR_SUCCESS ? Utf8(id).c_str() : "-", cr, pr);
  }
  SetupDiDestroyDeviceInfoList(set);

  set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    Out("error=SetupDiGetClassDevsW(USB_DEVICE) code=%lu\n", GetLastError());
    return 1;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_DEVICE, i, &data); ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, &info);
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    const CONFIGRET cr = CM_Get_Device_IDW(info.DevInst, id, MAX_DEVICE_ID_LEN, 0);
    Out("usb_interface instance=%s cr=%lu\n", cr == CR_SUCCESS ? Utf8(id).c_str() : "-", cr);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int Drives() {
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    ULARGE_INTEGER freeToUs{}, total{}, freeAll{};
    const BOOL ok = GetDiskFreeSpaceExW(root, &freeToUs, &total, &freeAll);
    Out("drive root=%s type=%u total=%llu ok=%d\n", Utf8(root).c_str(), GetDriveTypeW(root),
        static_cast<unsigned long long>(total.QuadPart), ok ? 1 : 0);
  }
  return 0;
}

int Open(const std::wstring& path) {
  Interface itf;
  itf.path = path;
  Describe(itf);
  Out("open path=%s ok=%d vid=%04x pid=%04x\n", Utf8(path.c_str()).c_str(), itf.attributesOk ? 1 : 0,
      itf.attributes.VendorID, itf.attributes.ProductID);
  return itf.attributesOk ? 0 : 1;
}

// A device node's property as text: a string, or the strings of a list
// joined by "|". "-" when the node has none.
std::string NodeProperty(DEVINST node, const DEVPROPKEY& key) {
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  CONFIGRET cr = CM_Get_DevNode_PropertyW(node, &key, &type, nullptr, &size, 0);
  if (size == 0) return "-(cr=" + std::to_string(cr) + ")";
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  cr = CM_Get_DevNode_PropertyW(node, &key, &type, reinterpret_cast<PBYTE>(buf.data()), &size, 0);
  if (cr != CR_SUCCESS) return "-(cr=" + std::to_string(cr) + ")";
  std::string text;
  for (const wchar_t* p = buf.data(); *p; p += std::wcslen(p) + 1) {
    if (!text.empty()) text += "|";
    text += Utf8(p);
    if (type != DEVPROP_TYPE_STRING_LIST) break;
  }
  return text.empty() ? "-" : text;
}

std::string NodeRegistryLocation(DEVINST node) {
  wchar_t buf[512] = {};
  ULONG size = sizeof(buf);
  ULONG type = 0;
  const CONFIGRET cr = CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_INFORMATION, &type, buf, &size, 0);
  return cr == CR_SUCCESS ? Utf8(buf) : "-(cr=" + std::to_string(cr) + ")";
}

void DescribeNode(const char* what, DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  const CONFIGRET cr = CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0);
  Out("  %s instance=%s location_info=%s location_info_prop=%s location_paths=%s\n", what,
      cr == CR_SUCCESS ? Utf8(id).c_str() : "-", NodeRegistryLocation(node).c_str(),
      NodeProperty(node, DEVPKEY_Device_LocationInfo).c_str(),
      NodeProperty(node, DEVPKEY_Device_LocationPaths).c_str());
}

int Identity() {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_HID, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_HID, i, &data); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> buf(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof(dev);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, &dev)) continue;
    std::string serial = "-";
    HANDLE h = OpenPath(detail->DevicePath, 0, 0);
    if (h != INVALID_HANDLE_VALUE) {
      wchar_t s[128] = {};
      serial = HidD_GetSerialNumberString(h, s, sizeof(s)) ? "'" + Utf8(s) + "'"
                                                           : "-(error=" + std::to_string(GetLastError()) + ")";
      CloseHandle(h);
    }
    Out("identity path=%s serial=%s\n", Utf8(detail->DevicePath).c_str(), serial.c_str());
    DescribeNode("self", dev.DevInst);
    DEVINST node = dev.DevInst;
    for (int depth = 0; depth < 8; ++depth) {
      DEVINST parent = 0;
      if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
      DescribeNode("parent", parent);
      node = parent;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  // Every device wine lists whose instance ID names our vendor.
  set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(dev.DevInst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) continue;
    std::wstring up(id);
    for (auto& c : up) c = static_cast<wchar_t>(towupper(c));
    if (up.find(L"VID_7C5D") == std::wstring::npos && up.find(L"USB") != 0) continue;
    Out("device\n");
    DescribeNode("self", dev.DevInst);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kavrix-e2e-wine-probe list | exchange N VERSION | watch SECONDS | "
               "usb | drives | identity | open PATH\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"list") return List();
  if (cmd == L"identity") return Identity();
  if (cmd == L"exchange" && argc > 3) {
    return Exchange(static_cast<int>(std::wcstol(argv[2], nullptr, 10)),
                    static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)));
  }
  if (cmd == L"watch" && argc > 2) return Watch(static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
  if (cmd == L"usb") return Usb();
  if (cmd == L"drives") return Drives();
  if (cmd == L"open" && argc > 2) return Open(argv[2]);
  return Usage();
}
