// QtPromptDlg: the skinned prompt on Qt. A frameless 300 x 127 window with
// the message white on the prompt's red face and the bitmap buttons the
// CPromptDlg model lays out; it opens exactly at the model's position and
// can be dragged from any point of its face.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QPixmap>
#include <map>

#include "ui/prompt_dlg.h"
#include "ui/qt/window_drag.h"

class QLabel;

namespace kavrix {

class QtButtonEx;

class QtPromptDlg : public QDialog {
  Q_OBJECT

 public:
  // Builds the prompt for model; parent owns it and is blocked while it
  // runs (may be null).
  explicit QtPromptDlg(const CPromptDlg& model, QWidget* parent = nullptr);

  // Runs the prompt modally on the calling (UI) thread: IDOK, IDCANCEL.
  int Run();

  // The button with a command ID, or null.
  QtButtonEx* Button(int commandId) const;
  QLabel* Message() const { return m_pText; }
  QPoint TargetPosition() const { return m_target; }

  // A command from a button (or a test): ends the prompt when the model
  // gives the command a result.
  void OnCommand(int commandId);

 public slots:
  // Escape and the close request end the prompt with IDCANCEL.
  void reject() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  CPromptDlg m_model;
  QPoint m_target;
  QPixmap m_face;
  QLabel* m_pText = nullptr;
  std::map<int, QtButtonEx*> m_buttons;
  WindowDrag m_drag{*this};
};

}  // namespace kavrix
