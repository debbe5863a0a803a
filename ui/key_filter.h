// The main window's keyboard filter, applied to every message of the
// window's thread before the dialog's own keyboard handling.
#pragma once

namespace kavrix {

// Virtual-key codes the filter knows.
inline constexpr unsigned VK_TAB = 0x09;
inline constexpr unsigned VK_RETURN = 0x0D;
inline constexpr unsigned VK_MENU = 0x12;
inline constexpr unsigned VK_ESCAPE = 0x1B;
inline constexpr unsigned VK_SPACE = 0x20;
inline constexpr unsigned VK_LEFT = 0x25;
inline constexpr unsigned VK_UP = 0x26;
inline constexpr unsigned VK_RIGHT = 0x27;
inline constexpr unsigned VK_DOWN = 0x28;
inline constexpr unsigned VK_F1 = 0x70;
inline constexpr unsigned VK_F4 = 0x73;

enum class MessageKind {
  KeyDown,        // a key went down without Alt held
  SysKeyDown,     // a key went down with Alt held (system keys)
  HotKey,         // a registered hot key
  NcLButtonDown,  // a left press on the frame (caption, close box)
  Other,
};

struct WindowMessage {
  MessageKind kind = MessageKind::Other;
  unsigned vk = 0;  // the key, for KeyDown and SysKeyDown
};

// True when the message is swallowed: hot keys, and KeyDown of Tab,
// Enter, Alt, Escape, the four arrows and F1. Everything else goes on to
// the dialog (system keys included, so Alt+F4 still closes).
bool FilterWindowMessage(const WindowMessage& message);

// True for the system key that closes the window (Alt+F4).
bool IsCloseKey(const WindowMessage& message);

}  // namespace kavrix
