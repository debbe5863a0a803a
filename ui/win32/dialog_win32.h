// The small dialog framework the Win32 views are built on: a dialog made
// from a template in the program's resources, run modally by a message
// loop of our own (so that a dialog can see every message of its thread
// before the dialog manager does), with its messages dispatched through a
// table of handlers.
#pragma once

#include "ui/win32/win32_api.h"

#include <cstddef>

namespace kavrix::win32 {

class Dialog;

// One row of a dialog's message map. For WM_COMMAND rows, id is the
// control or command ID and code the notification (BN_CLICKED is 0); other
// rows match the message alone. The handler returns the message's result.
template <class T>
struct MessageMapEntry {
  UINT message;
  int id;
  UINT code;
  LRESULT (T::*handler)(WPARAM wParam, LPARAM lParam);
};

// Looks message up in map and runs the first matching handler on self.
// True when one ran, with *result set.
template <class T, std::size_t N>
bool DispatchMessageMap(T* self, const MessageMapEntry<T> (&map)[N], UINT message, WPARAM wParam,
                        LPARAM lParam, LRESULT* result) {
  for (const MessageMapEntry<T>& entry : map) {
    if (entry.message != message) continue;
    if (message == WM_COMMAND &&
        (LOWORD(wParam) != static_cast<WORD>(entry.id) || HIWORD(wParam) != entry.code)) {
      continue;
    }
    *result = (self->*entry.handler)(wParam, lParam);
    return true;
  }
  return false;
}

class Dialog {
 public:
  // templateId: the DIALOG/DIALOGEX resource of the module.
  Dialog(HINSTANCE module, int templateId);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Creates the window from its template, hidden unless the template says
  // otherwise; OnInitDialog runs inside. False when it cannot be created.
  bool Create(HWND owner);
  // Disables the owner, shows the window and runs the modal loop until
  // EndDialog; then re-enables the owner, destroys the window and returns
  // the result. The window must have been created.
  INT_PTR RunModalLoop();
  // Create and RunModalLoop; -1 when the window cannot be created.
  INT_PTR DoModal(HWND owner);
  // Ends the modal loop with result (the window goes when the loop ends).
  void EndDialog(INT_PTR result);

  HWND Handle() const { return m_hWnd; }
  HINSTANCE Module() const { return m_hModule; }
  bool Ended() const { return m_bEnded; }
  // The result EndDialog was given (IDCANCEL until then).
  INT_PTR Result() const { return m_nResult; }

 protected:
  // WM_INITDIALOG. Returns TRUE to let the dialog manager set the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  // Sees every message the modal loop takes off the thread's queue before
  // the dialog manager; true when the message is swallowed.
  virtual bool PreTranslateMessage(MSG& /*message*/) { return false; }
  // The message map: true when a handler took the message.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  // WM_DESTROY, before the window goes.
  virtual void OnDestroy() {}

 private:
  static INT_PTR CALLBACK StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);

  HINSTANCE m_hModule;
  int m_nTemplateId;
  HWND m_hWnd = nullptr;
  HWND m_hOwner = nullptr;
  bool m_bEnded = false;
  INT_PTR m_nResult = IDCANCEL;
};

// Centres a top-level window on the primary screen.
void CenterOnScreen(HWND hwnd);

}  // namespace kavrix::win32
