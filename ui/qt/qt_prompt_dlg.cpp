#include "ui/qt/qt_prompt_dlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "text/lang.h"
#include "ui/qt/qt_button_ex.h"
#include "ui/qt/qt_resources.h"

namespace kavrix {

// IDB_PROMPT_BG is already a full resource ID, so it is loaded directly; GetLangBitmapId would
// turn 134 into 4134.
QtPromptDlg::QtPromptDlg(const CPromptDlg& model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_model(model),
      m_target(model.Left(), model.Top()), m_face(LoadBitmapResource(IDB_PROMPT_BG)) {
  setFixedSize(PROMPT_WIDTH, PROMPT_HEIGHT);
  setWindowTitle(QString());

  m_pText = new QLabel(this);
  m_pText->setObjectName(QStringLiteral("promptText"));
  // The rectangle's exclusive edges give a label 260 wide and 70 high, ending four pixels above
  // the buttons.
  m_pText->setGeometry(PROMPT_TEXT_RECT.left, PROMPT_TEXT_RECT.top, PROMPT_TEXT_RECT.Width(),
                       PROMPT_TEXT_RECT.Height());
  m_pText->setTextFormat(Qt::PlainText);  // the message is shown as it is, never as markup
  m_pText->setTextInteractionFlags(Qt::NoTextInteraction);
  m_pText->setWordWrap(true);
  m_pText->setAlignment(Qt::AlignCenter);
  QPalette palette = m_pText->palette();
  palette.setColor(QPalette::WindowText, QColor(PROMPT_TEXT_COLOR));
  m_pText->setPalette(palette);
  QFont font = m_pText->font();
  font.setPixelSize(14);
  m_pText->setFont(font);
  m_pText->setText(QString::fromStdString(m_model.Text()));

  for (const PromptButton& spec : m_model.Buttons()) {
    auto* button = new QtButtonEx(this);
    button->setObjectName(QStringLiteral("promptButton%1").arg(spec.id));
    button->LoadBitmaps(spec.normalBitmap, spec.hoverBitmap, spec.disabledBitmap);
    button->setGeometry(spec.rect.left, spec.rect.top, spec.rect.Width(), spec.rect.Height());
    const int id = spec.id;
    // The ID is captured by value because the button descriptions are gone once the constructor's
    // loop ends, while clicks arrive later.
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    m_buttons[id] = button;
  }
  if (auto it = m_buttons.find(IDC_PROMPT_OK); it != m_buttons.end()) it->second->setFocus();

  // The position is used exactly as given, never clamped to a screen.
  move(m_target);
}

int QtPromptDlg::Run() { return exec(); }

QtButtonEx* QtPromptDlg::Button(int commandId) const {
  auto it = m_buttons.find(commandId);
  return it == m_buttons.end() ? nullptr : it->second;
}

void QtPromptDlg::OnCommand(int commandId) {
  // A command without a result leaves the dialog open.
  if (std::optional<int> result = CPromptDlg::ResultForCommand(commandId)) done(*result);
}

// QDialog routes Escape and close requests here; the override makes them return IDCANCEL instead
// of QDialog's own Rejected code.
void QtPromptDlg::reject() { done(CPromptDlg::ResultForClose()); }

void QtPromptDlg::keyPressEvent(QKeyEvent* event) {
  // The bitmap buttons are no default buttons: Enter is the dialog's OK,
  // whichever button has the focus, as the dialog manager has it.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    done(CPromptDlg::ResultForEnter());
    return;
  }
  QDialog::keyPressEvent(event);
}

void QtPromptDlg::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  if (!m_face.isNull()) {
    painter.drawPixmap(0, 0, m_face);
  } else {
    painter.fillRect(rect(), QColor(PROMPT_FACE_COLOR));
  }
}

void QtPromptDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Showing may have placed the window; put it back where it was asked.
  if (pos() != m_target) move(m_target);
}

void QtPromptDlg::mousePressEvent(QMouseEvent* event) {
  // The drag helper sees each mouse event first, and QDialog gets only those it reports as not
  // handled.
  if (!m_drag.Press(event)) QDialog::mousePressEvent(event);
}

void QtPromptDlg::mouseMoveEvent(QMouseEvent* event) {
  if (!m_drag.Move(event)) QDialog::mouseMoveEvent(event);
}

void QtPromptDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_drag.Release(event)) QDialog::mouseReleaseEvent(event);
}

}  // namespace kavrix
