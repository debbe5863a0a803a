// The prompt on Win32: dialog 111 from the program's resources, drawn
// from the background image with the message white on dark red and one or
// two bitmap buttons, as the portable CPromptDlg lays it out.
#pragma once

#include "ui/win32/win32_api.h"

#include <memory>

#include "ui/prompt_dlg.h"
#include "ui/win32/button_ex_win32.h"
#include "ui/win32/dialog_win32.h"

namespace kavrix::win32 {

class PromptDlg : public Dialog {
 public:
  PromptDlg(HINSTANCE module, const CPromptDlg& model);
  ~PromptDlg() override;

  // Runs the prompt modally, owned by owner (which is disabled meanwhile).
  // IDOK, IDCANCEL, or -1 when it could not be created.
  using Dialog::DoModal;

  const CPromptDlg& Model() const { return m_model; }
  // The buttons, once created (null before OnInitDialog or when absent).
  const ButtonEx* OkButton() const { return m_pBtnOk.get(); }
  const ButtonEx* CancelButton() const { return m_pBtnCancel.get(); }
  // The screen DPI the face was laid out for (96: its own pixel sizes).
  int Dpi() const { return m_nDpi; }

 protected:
  BOOL OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDestroy() override;

 private:
  LRESULT OnCtlColorStatic(WPARAM wParam, LPARAM lParam);
  LRESULT OnEraseBkgnd(WPARAM wParam, LPARAM lParam);
  LRESULT OnLButtonDown(WPARAM wParam, LPARAM lParam);
  LRESULT OnDrawItem(WPARAM wParam, LPARAM lParam);
  LRESULT OnCommand(WPARAM wParam, LPARAM lParam);

  CPromptDlg m_model;
  std::unique_ptr<ButtonEx> m_pBtnOk;
  std::unique_ptr<ButtonEx> m_pBtnCancel;
  HBRUSH m_hFaceBrush = nullptr;  // behind the message; made once, freed once
  HBITMAP m_hBackground = nullptr;
  int m_nDpi = PROMPT_BASE_DPI;
};

}  // namespace kavrix::win32
