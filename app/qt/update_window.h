// QtUpdateWindow: the main window on Qt. It draws what the CUpdateDlg
// presenter tells it (UpdateView) and forwards the button, the keys, the
// hotplug descriptor and the close request to it. Layout in dialog units
// converted with the template font's metrics.
#pragma once

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QPointer>

#include <utility>
#include <vector>

#include "app/dialog_layout.h"
#include "app/update_dlg.h"
#include "app/update_view.h"
#include "ui/qt/window_drag.h"

class QFontMetrics;
class QLabel;
class QMessageBox;
class QPaintDevice;
class QProgressBar;
class QPushButton;
class QSocketNotifier;

namespace kavrix {

// Widens a message box so that its title fits in a title bar beside the
// bar's icon and buttons, and its text keeps a margin on both sides.
void SizeMessageBox(QMessageBox& box);
// The width a message box needs for its title in the title-bar font.
int MessageBoxTitleWidth(const QFontMetrics& titleFont, const QString& title);
// The margin kept on each side of a message box's text.
int MessageBoxTextMargin(const QFontMetrics& textFont);

class QtUpdateWindow : public QDialog, public UpdateView {
  Q_OBJECT

 public:
  explicit QtUpdateWindow(CUpdateDlg& dlg, QWidget* parent = nullptr);
  ~QtUpdateWindow() override;

  // --- UpdateView ---
  void RequestDrain() override;
  void SetCaption(const std::string& text) override;
  void SetGuideText(const std::string& text) override;
  void SetButtonEnabled(bool enable) override;
  void SetVersionText(const std::string& text) override;
  void SetProgressRange(int low, int high) override;
  void SetProgress(int position) override;
  void SetAccessHint(bool denied) override;
  void SetStatusText(const std::string& text) override;
  void StartTimer(int intervalMs) override;
  std::optional<ScreenRect> WindowRect() const override;
  ScreenSize PrimaryScreenSize() const override;
  int RunPrompt(const CPromptDlg& prompt) override;
  void RunMessageBox(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest& request) override;
  void CancelQuestions() override;
  void RunModal() override;
  void EndModal() override;
  void WithdrawPrompt(const CPromptDlg& prompt) override;

  // The controls, for tests and screenshots.
  QProgressBar* Progress() const { return m_pProgress; }
  QLabel* GuideText() const { return m_pGuideText; }
  QLabel* VersionLabel() const { return m_pVersionLabel; }
  QPushButton* UpdateButton() const { return m_pUpdateButton; }
  QLabel* StatusText() const { return m_pStatusText; }
  // The application-wide key filter of this window (removable by tests).
  QObject* KeyFilter() const { return m_pKeyFilter; }

  // The guide's font: Arial-like, a character cell 15 pixels high.
  static QFont GuideFont();
  // The template's font, whose dialog base units size the window: 9 pt
  // SimSun where installed, else a CJK face at 9 pt, so the window has one
  // size whatever the language.
  static QFont TemplateFont();
  // The font every control but the guide draws with: the template's font
  // for a Chinese text; a Latin face at 9 pt otherwise, so an English
  // window loads no CJK face.
  static QFont DialogFont();
  // The template font's base units on a device: measured, or taken from
  // the user's cache when the window shows no Chinese text.
  static DialogBaseUnits TemplateBaseUnits(QPaintDevice& device);

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private slots:
  void drainUiTasks();
  void pollDeviceEvents();

 private:
  void LayOut();
  template <class Dialog>
  int RunQuestion(Dialog& dialog);

  CUpdateDlg& m_dlg;
  QProgressBar* m_pProgress = nullptr;
  QLabel* m_pGuideText = nullptr;
  QLabel* m_pVersionLabel = nullptr;
  QLabel* m_pStatusText = nullptr;
  QPushButton* m_pUpdateButton = nullptr;
  QObject* m_pKeyFilter = nullptr;
  QSocketNotifier* m_pNotifier = nullptr;
  QList<QPointer<QDialog>> m_openQuestions;
  // The prompts RunPrompt shows now, by the model each shows.
  std::vector<std::pair<const CPromptDlg*, QDialog*>> m_openPrompts;
  bool m_bQuestionsCancelled = false;
  WindowDrag m_drag{*this};
};

}  // namespace kavrix
