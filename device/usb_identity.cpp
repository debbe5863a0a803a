/*
 * Turns Windows device tree strings into a port path or a serial by splitting them at a separator
 * and checking each piece. The checks are strict: text that breaks the expected form gives
 * nullopt, not a partial result. Numbers pass through one helper, so differently padded ports
 * compare equal. The serial is taken only after the instance ID has passed the USB device test.
 * Nothing here keeps state or calls the system.
 */
#include "device/usb_identity.h"

#include <cctype>
#include <vector>

namespace kavrix {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// The parts are views into the caller's text, which must outlive them. There is always at least
// one part, and adjacent separators give an empty one.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Empty text fails, so callers need no emptiness check of their own. The cast matters because the
// ctype functions are undefined for negative char values.
bool AllOf(std::string_view text, int (*is)(int)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A decimal number without its leading zeros ("0002" gives "2", "0" stays).
std::optional<std::string> Decimal(std::string_view digits) {
  // The limit of nine digits is applied before zeros are stripped, so "0000000002" is refused.
  if (!AllOf(digits, [](int c) { return std::isdigit(c); }) || digits.size() > 9) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

}  // namespace

bool PathNamesReceiverHid(std::string_view path) { return ContainsNoCase(path, "vid_7c5d&pid_6a45"); }

std::optional<std::string> PortPathFromLocationPath(std::string_view locationPath) {
  std::string controller;
  std::string ports;
  bool underRoot = false;
  for (std::string_view segment : Split(locationPath, '#')) {
    const std::size_t open = segment.find('(');
    // For "USB(2)", open is 3 and the size 6, so the name is "USB" and the argument the one
    // character at index 4.
    if (open == std::string_view::npos || segment.size() < open + 2 || segment.back() != ')') {
      return std::nullopt;
    }
    const std::string_view name = segment.substr(0, open);
    const std::string_view arg = segment.substr(open + 1, segment.size() - open - 2);
    if (EqualsNoCase(name, "PCI")) {
      if (underRoot || !AllOf(arg, [](int c) { return std::isxdigit(c); }) || arg.size() > 8) {
        return std::nullopt;
      }
      // Zeros are kept here, unlike in ports: PCI(1C00) then PCI(0000) gives "1c00.0000".
      if (!controller.empty()) controller += '.';
      for (char c : arg) controller += Lower(c);
    } else if (EqualsNoCase(name, "USBROOT")) {
      if (underRoot || !Decimal(arg)) return std::nullopt;
      underRoot = true;
      // A controller known by no PCI location is told by its root's index.
      if (controller.empty()) controller = "root" + *Decimal(arg);
    } else if (EqualsNoCase(name, "USB")) {
      const std::optional<std::string> port = Decimal(arg);
      if (!underRoot || !port) return std::nullopt;
      if (!ports.empty()) ports += '.';
      ports += *port;
    } else if (EqualsNoCase(name, "USBMI")) {
      // Segments after this one are not checked.
      break;  // an interface of the device the ports lead to
    } else if (underRoot) {
      // Above the root hub, unknown names such as PCIROOT are skipped.
      return std::nullopt;  // nothing else lies below a root hub
    }
  }
  // A port is accepted only below a root hub, so controller is already set when ports is not
  // empty.
  if (ports.empty()) return std::nullopt;
  return controller + "-" + ports;
}

std::optional<std::string> PortPathFromLocationInfo(std::string_view locationInfo) {
  constexpr std::string_view kPort = "Port_#";
  constexpr std::string_view kHub = ".Hub_#";
  if (!locationInfo.starts_with(kPort)) return std::nullopt;
  locationInfo.remove_prefix(kPort.size());
  const std::size_t hubAt = locationInfo.find(kHub);
  if (hubAt == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> port = Decimal(locationInfo.substr(0, hubAt));
  // Text after the hub number makes this fail, since Decimal accepts digits only.
  const std::optional<std::string> hub = Decimal(locationInfo.substr(hubAt + kHub.size()));
  if (!port || !hub) return std::nullopt;
  return "hub" + *hub + "-" + *port;
}

bool IsUsbDeviceInstance(std::string_view instanceId) {
  const std::vector<std::string_view> parts = Split(instanceId, '\\');
  return parts.size() == 3 && EqualsNoCase(parts[0], "USB") && ContainsNoCase(parts[1], "VID_") &&
         ContainsNoCase(parts[1], "PID_") && !ContainsNoCase(parts[1], "&MI_") && !parts[2].empty();
}

std::optional<std::string> SerialFromInstanceId(std::string_view instanceId) {
  if (!IsUsbDeviceInstance(instanceId)) return std::nullopt;
  // The vector is a temporary, but the view points into instanceId and stays valid.
  const std::string_view serial = Split(instanceId, '\\')[2];
  if (serial.find('&') != std::string_view::npos) return std::nullopt;
  return std::string(serial);
}

}  // namespace kavrix
