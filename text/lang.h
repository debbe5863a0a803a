// The text and image catalogue: offsets, the language rule, loading.
#pragma once

#include <cstdint>
#include <string>

namespace kavrix {

// Language bases: resource ID = base + offset.
inline constexpr int LANG_BASE_CHINESE = 3000;
inline constexpr int LANG_BASE_ENGLISH = 4000;
inline constexpr int LANG_BASE_JAPANESE = 5000;

// Text offsets.
inline constexpr int IDS_GUIDE_TEXT = 16;
inline constexpr int IDS_OPEN_FILE_ERROR = 17;
inline constexpr int IDS_APP_TITLE = 23;
inline constexpr int IDS_FILE_TYPE = 24;
inline constexpr int IDS_UPDATE_VERSION = 25;
inline constexpr int IDS_UPDATE_SUCCESS = 26;
inline constexpr int IDS_UPDATE_FAILURE = 27;
inline constexpr int IDS_UPDATE_VERSION_BETA = 31;

// The copy path's own texts, behind the texts the receiver's tools always had.
inline constexpr int IDS_COPY_IMAGE_SHORT = 33;
inline constexpr int IDS_COPY_STAGING_FAILED = 34;
inline constexpr int IDS_COPY_NO_DRIVE = 35;
inline constexpr int IDS_COPY_DRIVE_NOT_MOUNTED = 36;
inline constexpr int IDS_COPY_WRITE_FAILED = 37;
inline constexpr int IDS_COPY_VERIFY_FAILED = 38;

// The window's own texts: the question before closing during an update,
// the status line shown when no receiver is present, and the reasons shown
// under the failure text.
inline constexpr int IDS_CLOSE_WHILE_UPDATING = 39;
inline constexpr int IDS_STATUS_NO_RECEIVER = 40;
inline constexpr int IDS_STATUS_ACCESS_DENIED = 41;
inline constexpr int IDS_REASON_FAILED = 42;
inline constexpr int IDS_REASON_REJECTED = 43;
inline constexpr int IDS_REASON_INVALID_IMAGE = 44;
inline constexpr int IDS_REASON_SHORT_IMAGE = 45;
inline constexpr int IDS_REASON_DEVICE_GONE = 46;
inline constexpr int IDS_REASON_SILENCE = 47;
inline constexpr int IDS_REASON_WRITE_FAILED = 48;
inline constexpr int IDS_REASON_ENDED_BEFORE_START = 49;
// Shown when the confirmation question could not be put to the user.
inline constexpr int IDS_QUESTION_NOT_SHOWN = 50;
// A file of another kind taken for an image (%s: what it is), and the
// receiver coming back after an update with a version other than the
// image's (%s: what it reports, %s: the image's).
inline constexpr int IDS_REASON_FOREIGN_FILE = 60;
inline constexpr int IDS_REASON_NOT_TAKEN = 61;
// The line under the confirmation question where the receiver's version
// is known (%s: the receiver's version, %s: the image's).
inline constexpr int IDS_VERSION_NEWER = 62;
inline constexpr int IDS_VERSION_SAME = 63;
inline constexpr int IDS_VERSION_OLDER = 64;
// Why the window holds off a logoff or restart (shown by the system).
inline constexpr int IDS_SHUTDOWN_BLOCK_REASON = 65;

// Image offsets.
inline constexpr int IDB_OK = 10;
inline constexpr int IDB_OK_HOVER = 12;
inline constexpr int IDB_CANCEL = 13;
inline constexpr int IDB_CANCEL_HOVER = 15;
inline constexpr int IDB_PROMPT_BG = 134;   // outside the language blocks
inline constexpr int IDI_APP_ICON = 110;

// UI language codes (Windows LANGID values).
inline constexpr std::uint16_t LANGID_ZH_CN = 0x0804;
inline constexpr std::uint16_t LANGID_EN_US = 0x0409;

// The text at offset in the text language (Chinese exactly for 0x0804,
// English otherwise), read afresh from the UI-language seam at every call.
// UTF-8. Empty when there is no entry.
std::string LoadLangString(int offset);

// The text with a resource ID (base + offset), or empty. Read from the
// built-in table unless a string source is set.
std::string LoadStringById(int id);

// Replaces where LoadStringById reads texts (a program's own string
// resources); null restores the built-in table. Set once at start-up,
// before any thread loads a text.
using StringSource = std::string (*)(int id);
void SetStringSource(StringSource source);

// The bitmap resource ID of an image offset: always 4000 + offset.
unsigned GetLangBitmapId(int offset);

}  // namespace kavrix
