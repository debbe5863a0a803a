#include "app/qt/update_window.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSpacerItem>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "app/dialog_layout.h"
#include "app/qt/base_units_cache.h"
#include "text/lang.h"
#include "text/language.h"
#include "ui/prompt_dlg.h"
#include "ui/qt/qt_prompt_dlg.h"
#include "ui/qt/qt_resources.h"

namespace kavrix {
namespace {

// Qt's key press as the message the filter judges.
WindowMessage MessageFromKey(const QKeyEvent& event) {
  unsigned vk = 0;
  switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      vk = VK_TAB;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      vk = VK_RETURN;
      break;
    case Qt::Key_Alt:
      vk = VK_MENU;
      break;
    case Qt::Key_Escape:
      vk = VK_ESCAPE;
      break;
    case Qt::Key_Space:
      vk = VK_SPACE;
      break;
    case Qt::Key_Left:
      vk = VK_LEFT;
      break;
    case Qt::Key_Up:
      vk = VK_UP;
      break;
    case Qt::Key_Right:
      vk = VK_RIGHT;
      break;
    case Qt::Key_Down:
      vk = VK_DOWN;
      break;
    case Qt::Key_F1:
      vk = VK_F1;
      break;
    case Qt::Key_F4:
      vk = VK_F4;
      break;
    default:
      break;
  }
  // Keys pressed with Alt held are system keys; Alt by itself is not.
  const bool alt = (event.modifiers() & Qt::AltModifier) && event.key() != Qt::Key_Alt;
  return {alt ? MessageKind::SysKeyDown : MessageKind::KeyDown, vk};
}

// Sees every key press of the application before it is delivered and
// applies the window's filter to those meant for the window or its
// controls. Other windows (the prompt, the file dialog) are left alone.
class WindowKeyFilter : public QObject {
 public:
  WindowKeyFilter(QtUpdateWindow& window, CUpdateDlg& dlg) : QObject(&window), m_window(window), m_dlg(dlg) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->window() != &m_window) return false;
    const WindowMessage message = MessageFromKey(*static_cast<QKeyEvent*>(event));
    if (IsCloseKey(message)) {
      m_window.close();
      return true;
    }
    return m_dlg.PreTranslateMessage(message);
  }

 private:
  QtUpdateWindow& m_window;
  CUpdateDlg& m_dlg;
};

QRect ToRect(const DialogRect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

void SizeMessageBox(QMessageBox& box) {
  // A message box is as wide as its text by default, which cuts a longer
  // title short in the title bar ("K…") and sets short texts against the
  // right edge. Widen it so the title fits beside the title bar's buttons
  // and the text keeps a margin on both sides.
  const QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
  const QFontMetrics title(titleFont);
  const QFontMetrics text(box.font());
  int textWidth = 0;
  for (const QString& line : box.text().split(QLatin1Char('\n'))) {
    textWidth = std::max(textWidth, text.horizontalAdvance(line));
  }
  const int width = std::max(MessageBoxTitleWidth(title, box.windowTitle()),
                             textWidth + 2 * MessageBoxTextMargin(text));
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) {
    box.setMinimumWidth(width);
    return;
  }
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0,
                1, grid->columnCount());
}

int MessageBoxTitleWidth(const QFontMetrics& titleFont, const QString& title) {
  // The title and, beside it, room for an icon and three title-bar buttons
  // of about the title bar's height each.
  const int bar = titleFont.height() + 12;
  return titleFont.horizontalAdvance(title) + 4 * bar + 24;
}

int MessageBoxTextMargin(const QFontMetrics& textFont) { return 2 * textFont.averageCharWidth() + 12; }

QFont QtUpdateWindow::GuideFont() {
  QFont font;
  // The faces for the language shown: a Chinese text gets a CJK face
  // first, so its glyphs need no search for a fallback font; an English
  // one gets no CJK face at all, so none is ever loaded for it.
  if (UiLanguage() == LANGID_ZH_CN) {
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  } else {
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
  }
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  // A character cell (ascent plus descent) of 15 pixels, as a font height
  // of 15 asks for; the em size is a little smaller. The cell grows with
  // the pixel size in proportion, so one measurement gives the size and
  // another confirms it: each size measured is one more font match.
  constexpr int kCell = 15;
  font.setPixelSize(kCell);
  const int cell = QFontMetrics(font).height();
  if (cell > kCell) {
    int pixels = std::max(8, kCell * kCell / cell);
    font.setPixelSize(pixels);
    while (pixels > 8 && QFontMetrics(font).height() > kCell) font.setPixelSize(--pixels);
  }
  return font;
}

QFont QtUpdateWindow::TemplateFont() {
  // The first face of the list that is installed; families that are only
  // fontconfig aliases do not count, or the choice would follow the locale.
  static const QString kFaces[] = {QStringLiteral("SimSun"), QStringLiteral("宋体"),
                                   QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                                   QStringLiteral("Noto Sans CJK TC"), QStringLiteral("AR PL UMing CN")};
  const QStringList installed = QFontDatabase::families();
  QFont font;
  for (const QString& face : kFaces) {
    if (installed.contains(face, Qt::CaseInsensitive)) {
      font = QFont(face);
      break;
    }
  }
  font.setPointSize(9);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

QFont QtUpdateWindow::DialogFont() {
  if (UiLanguage() == LANGID_ZH_CN) return TemplateFont();
  // Latin texts only: the guide's faces, so no second face is loaded.
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(9);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

DialogBaseUnits QtUpdateWindow::TemplateBaseUnits(QPaintDevice& device) {
  // As a widget given this font would have it: the rest from the
  // application's font.
  const QFont font = TemplateFont().resolve(QApplication::font());
  const QString file = BaseUnitsCacheFile();
  const QString key = BaseUnitsKey(font, device);
  const std::optional<DialogBaseUnits> cached = ReadCachedBaseUnits(file, key);
  // A Chinese window draws with the template face anyway, so it measures
  // and keeps the cache true; any other takes the kept units and loads the
  // face only the first time (or after the face or the screen changed).
  if (cached && UiLanguage() != LANGID_ZH_CN) return *cached;
  const DialogBaseUnits measured = MeasureBaseUnits(font, device);
  if (!cached || !(cached->x == measured.x && cached->y == measured.y)) {
    WriteCachedBaseUnits(file, key, measured);
  }
  return measured;
}

QtUpdateWindow::QtUpdateWindow(CUpdateDlg& dlg, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_dlg(dlg) {
  setObjectName(QStringLiteral("kavrixUpdateWindow"));
  setWindowIcon(LoadAppIcon());
  setSizeGripEnabled(false);
  setFont(DialogFont());

  // Template order, which is also the stacking order.
  m_pVersionLabel = new QLabel(this);
  m_pVersionLabel->setObjectName(QStringLiteral("versionText"));
  m_pVersionLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  m_pVersionLabel->setTextFormat(Qt::PlainText);

  m_pStatusText = new QLabel(this);
  m_pStatusText->setObjectName(QStringLiteral("statusText"));
  m_pStatusText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  m_pStatusText->setTextFormat(Qt::PlainText);
  m_pStatusText->hide();

  m_pGuideText = new QLabel(this);
  m_pGuideText->setObjectName(QStringLiteral("guideText"));
  m_pGuideText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_pGuideText->setTextFormat(Qt::PlainText);
  m_pGuideText->setWordWrap(true);
  m_pGuideText->setFont(GuideFont());

  m_pProgress = new QProgressBar(this);
  m_pProgress->setObjectName(QStringLiteral("progress"));
  m_pProgress->setTextVisible(false);
  m_pProgress->setRange(0, 100);
  m_pProgress->setValue(0);
  // A press on the bar is the bar's own; it does not move the window.
  m_pProgress->setAttribute(Qt::WA_NoMousePropagation);

  m_pUpdateButton = new QPushButton(QString::fromLatin1(USB_UPDATE_CAPTION), this);
  m_pUpdateButton->setObjectName(QStringLiteral("usbUpdate"));
  m_pUpdateButton->setEnabled(false);
  m_pUpdateButton->setAutoDefault(false);
  connect(m_pUpdateButton, &QPushButton::clicked, this, [this] { m_dlg.OnBnClickedUsbUpdate(); });

  LayOut();

  m_pKeyFilter = new WindowKeyFilter(*this, m_dlg);
  qApp->installEventFilter(m_pKeyFilter);

  // A watcher's descriptor is listened to; one that tells when events are
  // pending (from its own thread) has this window's thread take them. A
  // watcher that does neither, or none at all, is the presenter's to poll
  // (StartTimer).
  if (DeviceWatcher* watcher = m_dlg.Watcher(); watcher != nullptr && watcher->EventFd() >= 0) {
    m_pNotifier = new QSocketNotifier(watcher->EventFd(), QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { m_dlg.PollDeviceEvents(); });
  } else if (watcher != nullptr && watcher->TellsPending()) {
    // Called on the watcher's thread; carries no data, as RequestDrain does
    // (the events wait in the watcher).
    watcher->SetEventsPendingCallback(
        [this] { QMetaObject::invokeMethod(this, "pollDeviceEvents", Qt::QueuedConnection); });
  }
}

QtUpdateWindow::~QtUpdateWindow() {
  if (DeviceWatcher* watcher = m_dlg.Watcher(); watcher != nullptr) watcher->SetEventsPendingCallback({});
  qApp->removeEventFilter(m_pKeyFilter);
}

void QtUpdateWindow::LayOut() {
  // Dialog base units of the template's face, as the dialog manager has
  // them, whatever face the controls draw with.
  const DialogBaseUnits base = TemplateBaseUnits(*this);
  const QRect client = ToRect(DialogUnitsToPixels(DLG_CLIENT, base));
  setFixedSize(client.size());
  m_pProgress->setGeometry(ToRect(DialogUnitsToPixels(DLG_PROGRESS, base)));
  m_pGuideText->setGeometry(ToRect(DialogUnitsToPixels(DLG_GUIDE_TEXT, base)));
  m_pVersionLabel->setGeometry(ToRect(DialogUnitsToPixels(DLG_VERSION_TEXT, base)));
  m_pStatusText->setGeometry(ToRect(DialogUnitsToPixels(DLG_STATUS_TEXT, base)));
  m_pUpdateButton->setGeometry(ToRect(DialogUnitsToPixels(DLG_USB_UPDATE, base)));
}

void QtUpdateWindow::RequestDrain() {
  // Carries no data: the tasks wait in the presenter's mailbox.
  QMetaObject::invokeMethod(this, "drainUiTasks", Qt::QueuedConnection);
}

void QtUpdateWindow::drainUiTasks() { m_dlg.DrainUiTasks(); }

void QtUpdateWindow::pollDeviceEvents() { m_dlg.PollDeviceEvents(); }

void QtUpdateWindow::SetCaption(const std::string& text) {
  setWindowTitle(QString::fromStdString(text));
}

void QtUpdateWindow::SetGuideText(const std::string& text) {
  // The catalogue separates lines with "\r\n".
  QString guide = QString::fromStdString(text);
  guide.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  m_pGuideText->setText(guide);
}

void QtUpdateWindow::SetButtonEnabled(bool enable) { m_pUpdateButton->setEnabled(enable); }

void QtUpdateWindow::SetVersionText(const std::string& text) {
  m_pVersionLabel->setText(QString::fromStdString(text));
}

void QtUpdateWindow::SetProgressRange(int low, int high) { m_pProgress->setRange(low, high); }

void QtUpdateWindow::SetProgress(int position) { m_pProgress->setValue(position); }

void QtUpdateWindow::SetAccessHint(bool denied) {
  const QString hint =
      denied ? QStringLiteral("A receiver is attached, but this user may not open it: the udev rule "
                              "70-kavrix-orvan.rules is missing (see \"Access without root\" in the README).")
             : QString();
  m_pUpdateButton->setToolTip(hint);
  setToolTip(hint);
}

void QtUpdateWindow::SetStatusText(const std::string& text) {
  m_pStatusText->setText(QString::fromStdString(text));
  m_pStatusText->setVisible(!text.empty());
}

void QtUpdateWindow::StartTimer(int intervalMs) {
  auto* timer = new QTimer(this);
  timer->setInterval(intervalMs);
  connect(timer, &QTimer::timeout, this, [this] { m_dlg.OnTimer(); });
  timer->start();
}

std::optional<ScreenRect> QtUpdateWindow::WindowRect() const {
  const QRect frame = frameGeometry();
  return ScreenRect{frame.left(), frame.top(), frame.left() + frame.width(), frame.top() + frame.height()};
}

ScreenSize QtUpdateWindow::PrimaryScreenSize() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QSize size = screen->geometry().size();
  return {size.width(), size.height()};
}

template <class Dialog>
int QtUpdateWindow::RunQuestion(Dialog& dialog) {
  m_openQuestions.append(QPointer<QDialog>(&dialog));
  const int result = dialog.exec();
  m_openQuestions.removeAll(QPointer<QDialog>(&dialog));
  return result;
}

int QtUpdateWindow::RunPrompt(const CPromptDlg& prompt) {
  if (m_bQuestionsCancelled) return IDCANCEL;
  QtPromptDlg dialog(prompt, this);
  m_openPrompts.emplace_back(&prompt, &dialog);
  const int result = RunQuestion(dialog);
  std::erase_if(m_openPrompts, [&](const auto& open) { return open.second == &dialog; });
  return result;
}

void QtUpdateWindow::WithdrawPrompt(const CPromptDlg& prompt) {
  for (const auto& [model, dialog] : m_openPrompts) {
    // Hidden at once (done() hides it), ended when the loops above it are.
    if (model == &prompt) dialog->reject();
  }
}

void QtUpdateWindow::RunMessageBox(const std::string& text, const std::string& caption) {
  if (m_bQuestionsCancelled) return;
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  SizeMessageBox(box);
  RunQuestion(box);
}

std::optional<std::filesystem::path> QtUpdateWindow::RunFileDialog(const FileDialogRequest& request) {
  if (m_bQuestionsCancelled) return std::nullopt;
  QFileDialog dialog(this, QString(), QFile::decodeName(request.initialDirectory.native().c_str()));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList filters;
  for (const FileTypeFilter& type : request.fileTypes) filters << QString::fromStdString(type.label);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!request.initialName.empty()) dialog.selectFile(QString::fromStdString(request.initialName));
  if (RunQuestion(dialog) != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(chosen.front()).toStdString());
}

void QtUpdateWindow::CancelQuestions() {
  m_bQuestionsCancelled = true;
  const QList<QPointer<QDialog>> open = m_openQuestions;
  for (const QPointer<QDialog>& dialog : open) {
    if (dialog) dialog->reject();  // the prompt turns this into IDCANCEL
  }
}

void QtUpdateWindow::RunModal() { exec(); }

void QtUpdateWindow::EndModal() { done(IDCANCEL); }

void QtUpdateWindow::reject() { done(IDCANCEL); }

void QtUpdateWindow::closeEvent(QCloseEvent* event) {
  // During an update the presenter asks first; the user may keep it open.
  if (!m_dlg.OnCloseRequest()) {
    event->ignore();
    return;
  }
  // Questions are answered with Cancel before the window goes, so no
  // worker is left waiting on this thread when the presenter joins it.
  m_dlg.OnClose();
  QDialog::closeEvent(event);
}

void QtUpdateWindow::mousePressEvent(QMouseEvent* event) {
  // Presses on the background and on the static texts arrive here; the
  // button keeps its own.
  if (!m_drag.Press(event)) QDialog::mousePressEvent(event);
}

void QtUpdateWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!m_drag.Move(event)) QDialog::mouseMoveEvent(event);
}

void QtUpdateWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_drag.Release(event)) QDialog::mouseReleaseEvent(event);
}

}  // namespace kavrix
