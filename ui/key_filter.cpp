#include "ui/key_filter.h"

namespace kavrix {

bool FilterWindowMessage(const WindowMessage& message) {
  switch (message.kind) {
    case MessageKind::NcLButtonDown:
      return false;
    case MessageKind::HotKey:
      return true;
    case MessageKind::KeyDown:
      switch (message.vk) {
        case VK_TAB:
        case VK_RETURN:
        case VK_MENU:
        case VK_ESCAPE:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_F1:
          return true;
        default:
          return false;
      }
    case MessageKind::SysKeyDown:
    case MessageKind::Other:
      return false;
  }
  return false;
}

bool IsCloseKey(const WindowMessage& message) {
  return message.kind == MessageKind::SysKeyDown && message.vk == VK_F4;
}

}  // namespace kavrix
