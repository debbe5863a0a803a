// The prompt and the bitmap button on Qt (offscreen): buttons and their
// places, results, exact position, dragging, images under the pointer.
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "tests/gui/gui_test_support.h"
#include "text/lang.h"
#include "ui/prompt_dlg.h"
#include "ui/qt/qt_button_ex.h"
#include "ui/qt/qt_prompt_dlg.h"
#include "ui/qt/qt_resources.h"

namespace kavrix {
namespace {

// Builds the toolkit-free model that the tests hand to QtPromptDlg. The defaults let a test name
// only what it varies. The mode is passed on unchecked, so values beside the two named modes can
// be tried.
CPromptDlg Model(int mode, QPoint at = {200, 150}, const char* text = "Firmware update failure") {
  CPromptDlg model;
  model.SetPosition(at.x(), at.y());
  model.SetText(text);
  model.SetMode(mode);
  return model;
}

// Runs the prompt with action scheduled inside its modal loop.
int RunWith(QtPromptDlg& prompt, std::function<void(QtPromptDlg&)> action) {
  // Run() blocks in its own event loop, so the action is queued before it and fires once that loop
  // takes events. The prompt is the timer's context object: if it were destroyed first, the call
  // would be dropped. The action has to end the prompt, or Run() does not return.
  QTimer::singleShot(0, &prompt, [&prompt, action] { action(prompt); });
  return prompt.Run();
}

// PromptRect holds edges while QRect takes a corner and a size: {60, 90, 130, 112} becomes x 60, y
// 90, 70 wide and 22 high.
QRect Rect(const PromptRect& r) { return {r.left, r.top, r.Width(), r.Height()}; }

}  // namespace

// The class has no fields. What a slot needs it builds locally, so the order of the slots carries
// no meaning.
class PromptViewTest : public QObject {
  Q_OBJECT

 private slots:
  void buttonsSitAtTheirRectanglesForEachMode() {
    // 5 and -1 stand for modes without a name; they must give the same single OK button as a
    // notice.
    for (int mode : {PROMPT_OKCANCEL, PROMPT_OK, 5, -1}) {
      const CPromptDlg model = Model(mode);
      QtPromptDlg prompt(model);
      QCOMPARE(prompt.size(), QSize(PROMPT_WIDTH, PROMPT_HEIGHT));
      QVERIFY(prompt.windowFlags() & Qt::FramelessWindowHint);
      const std::vector<PromptButton> expected = model.Buttons();
      // The loop below looks up expected buttons by id and would miss an extra one, so the number
      // is compared first. The cast is there because QCOMPARE wants both sides of one type.
      QCOMPARE(prompt.findChildren<QtButtonEx*>().size(), static_cast<qsizetype>(expected.size()));
      for (const PromptButton& spec : expected) {
        QtButtonEx* button = prompt.Button(spec.id);
        QVERIFY2(button != nullptr, qPrintable(QString::number(spec.id)));
        QCOMPARE(button->geometry(), Rect(spec.rect));
        QCOMPARE(button->Model().NormalBitmap(), spec.normalBitmap);
        QCOMPARE(button->Model().HoverBitmap(), spec.hoverBitmap);
      }
      // Checked apart from the model's list: a Cancel button belongs to the question and to no
      // other mode tried here.
      QCOMPARE(prompt.Button(IDC_PROMPT_CANCEL) != nullptr, mode == PROMPT_OKCANCEL);
    }
  }

  void endsWithTheResultOfTheWayItIsClosed() {
    struct Row {
      const char* name;
      int mode;
      std::function<void(QtPromptDlg&)> action;
      int expected;
    };
    // Returns a deferred action, because no prompt exists yet when the table is built; the button
    // is looked up inside the modal loop. (35, 11) is the middle of a 70 x 22 button.
    auto clickButton = [](int id) {
      return [id](QtPromptDlg& p) { QTest::mouseClick(p.Button(id), Qt::LeftButton, {}, QPoint(35, 11)); };
    };
    const Row rows[] = {
        {"OK of a question", PROMPT_OKCANCEL, clickButton(IDC_PROMPT_OK), IDOK},
        {"Cancel of a question", PROMPT_OKCANCEL, clickButton(IDC_PROMPT_CANCEL), IDCANCEL},
        {"command 128", PROMPT_OKCANCEL, [](QtPromptDlg& p) { p.OnCommand(IDC_PROMPT_CANCEL_ALT); }, IDCANCEL},
        {"Enter on a question, Cancel focused", PROMPT_OKCANCEL,
         [](QtPromptDlg& p) {
           // The focus and the key both go to Cancel, so IDOK shows that Enter means OK wherever
           // the focus is. Space in the next row does press the focused button.
           p.Button(IDC_PROMPT_CANCEL)->setFocus();
           QTest::keyClick(p.Button(IDC_PROMPT_CANCEL), Qt::Key_Return);
         }, IDOK},
        {"Space on the focused Cancel", PROMPT_OKCANCEL,
         [](QtPromptDlg& p) {
           p.Button(IDC_PROMPT_CANCEL)->setFocus();
           QTest::keyClick(p.Button(IDC_PROMPT_CANCEL), Qt::Key_Space);
         }, IDCANCEL},
        {"Escape on a question", PROMPT_OKCANCEL, [](QtPromptDlg& p) { QTest::keyClick(&p, Qt::Key_Escape); }, IDCANCEL},
        {"close request on a question", PROMPT_OKCANCEL, [](QtPromptDlg& p) { p.close(); }, IDCANCEL},
        {"OK of a notice", PROMPT_OK, clickButton(IDC_PROMPT_OK), IDOK},
        {"Escape on a notice", PROMPT_OK, [](QtPromptDlg& p) { QTest::keyClick(&p, Qt::Key_Escape); }, IDCANCEL},
        {"close request on a notice", 7, [](QtPromptDlg& p) { p.close(); }, IDCANCEL},
    };
    for (const Row& row : rows) {
      QtPromptDlg prompt(Model(row.mode));
      // Evaluating the first argument runs the whole modal loop; the comparison happens after the
      // prompt has ended.
      QCOMPARE(RunWith(prompt, row.action), row.expected);
      QVERIFY2(!prompt.isVisible(), row.name);
    }
  }

  // A mouse click helper presses and releases at one place, so the events are sent singly. The
  // release at x = -30 still goes to the button, as Qt sends it to the widget that took the press.
  void aPressReleasedOffTheButtonIsNoClick() {
    QtPromptDlg prompt(Model(PROMPT_OK));
    const int result = RunWith(prompt, [](QtPromptDlg& p) {
      QtButtonEx* ok = p.Button(IDC_PROMPT_OK);
      test::SendEnter(ok, {10, 10});
      test::SendMouse(ok, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
      test::SendMouse(ok, QEvent::MouseMove, {-30, 10}, Qt::NoButton, Qt::LeftButton);
      test::SendMouse(ok, QEvent::MouseButtonRelease, {-30, 10}, Qt::LeftButton, Qt::NoButton);
      QVERIFY(p.isVisible());  // still open: no click came
      p.OnCommand(125);  // a command the prompt does not know leaves it open
      QVERIFY(p.isVisible());
      p.reject();
    });
    // IDCANCEL comes from reject() in the action. Had the release counted as a click, the prompt
    // would have ended with IDOK.
    QCOMPARE(result, IDCANCEL);
  }

  void opensExactlyWhereItIsToldEvenOffTheScreen() {
    // Negative and very large positions must not be pulled back onto the screen, and (0, 0) is a
    // position like the others, not a missing one.
    for (QPoint at : {QPoint(200, 150), QPoint(-250, -100), QPoint(5000, 4000), QPoint(0, 0)}) {
      QtPromptDlg prompt(Model(PROMPT_OK, at));
      QPoint seen;
      RunWith(prompt, [&seen](QtPromptDlg& p) {
        // Read while the prompt is up, but judged outside the lambda, where a failed comparison
        // returns from the test itself.
        seen = p.pos();
        p.reject();
      });
      QCOMPARE(seen, at);
    }
  }

  void dragsFromAnyPointOfTheFaceAndStaysOpen() {
    QtPromptDlg prompt(Model(PROMPT_OKCANCEL, {300, 200}));
    QPoint afterMessageDrag;
    QPoint afterFaceDrag;
    bool openAfterRelease = false;
    RunWith(prompt, [&](QtPromptDlg& p) {
      // From the message, which lets presses through to the face.
      QLabel* message = p.Message();
      // Fixed in global coordinates before the drag: the prompt moves under the pointer, so a
      // point kept in local coordinates would move along with it.
      const QPoint start = message->mapToGlobal(QPoint(10, 10));
      test::SendMouseAt(message, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
      test::SendMouseAt(message, QEvent::MouseMove, start + QPoint(40, 25), Qt::NoButton, Qt::LeftButton);
      test::SendMouseAt(&p, QEvent::MouseButtonRelease, start + QPoint(40, 25), Qt::LeftButton, Qt::NoButton);
      afterMessageDrag = p.pos();
      // From a bare corner of the face.
      const QPoint corner = p.mapToGlobal(QPoint(3, 120));
      // The corner was mapped after the first drag, so this second drag starts from where the
      // first one left the prompt.
      test::SendMouseAt(&p, QEvent::MouseButtonPress, corner, Qt::LeftButton, Qt::LeftButton);
      test::SendMouseAt(&p, QEvent::MouseMove, corner + QPoint(-100, 7), Qt::NoButton, Qt::LeftButton);
      test::SendMouseAt(&p, QEvent::MouseButtonRelease, corner + QPoint(-100, 7), Qt::LeftButton, Qt::NoButton);
      afterFaceDrag = p.pos();
      openAfterRelease = p.isVisible();
      p.reject();
    });
    // From (300, 200) the first drag adds (40, 25), giving (340, 225); the second adds (-100, 7)
    // to that, giving (240, 232).
    QCOMPARE(afterMessageDrag, QPoint(340, 225));
    QCOMPARE(afterFaceDrag, QPoint(240, 232));
    QVERIFY(openAfterRelease);
  }

  void paintsWhiteTextOnTheRedFaceWithoutAccumulatingObjects() {
    QtPromptDlg prompt(Model(PROMPT_OKCANCEL, {100, 100}, "<b>not markup</b>"));
    prompt.show();
    QVERIFY(QTest::qWaitForWindowExposed(&prompt));
    QCOMPARE(prompt.Message()->text(), QStringLiteral("<b>not markup</b>"));
    QCOMPARE(prompt.Message()->textFormat(), Qt::PlainText);
    QCOMPARE(prompt.Message()->palette().color(QPalette::WindowText), QColor(Qt::white));
    // The buttons start at y = 90 and QRect::bottom() is the last row inside, so 89 is the lowest
    // row the message may use.
    QVERIFY(prompt.Message()->geometry().bottom() < 90);
    const QImage face = prompt.grab().toImage();
    // Points clear of the buttons and near the edges: the left and right margins, and the strip
    // below y = 112 where the buttons end. They must show one flat colour.
    for (QPoint p : {QPoint(4, 4), QPoint(295, 60), QPoint(150, 122), QPoint(5, 100)}) {
      QCOMPARE(face.pixelColor(p), QColor(0x8D, 0x16, 0x1E));
    }
    const auto objectsBefore = prompt.findChildren<QObject*>().size();
    // repaint() paints at once, whereas update() would merge the requests, so the paint code
    // really runs 200 times.
    for (int i = 0; i < 200; ++i) prompt.repaint();
    QCOMPARE(prompt.findChildren<QObject*>().size(), objectsBefore);
    // The same picture as before the loop: painting neither adds objects nor builds up on the
    // surface.
    QCOMPARE(prompt.grab().toImage(), face);
    prompt.reject();
  }

  void bitmapButtonShowsTheImageThePointerAsksFor() {
    QWidget parent;
    parent.resize(200, 100);
    auto* button = new QtButtonEx(&parent);
    // Normal and disabled share one bitmap, so CurrentImage() has to tell these two apart; the
    // picture cannot.
    button->LoadBitmaps(GetLangBitmapId(IDB_OK), GetLangBitmapId(IDB_OK) + 2, GetLangBitmapId(IDB_OK));
    button->setGeometry(60, 40, 70, 22);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    const QPoint inside(35, 11);
    // With the button at (60, 40) this is (40, 51) in the parent: off the button, yet still over
    // the parent.
    const QPoint outside(-20, 11);

    // The steps form one sequence on one button, each starting from the state the last one left,
    // so their order matters. clicks is the running total, not the number for that step.
    struct Step {
      const char* name;
      std::function<void()> event;
      ButtonImage image;
      int clicks;
    };
    const Step steps[] = {
        {"at rest", [] {}, ButtonImage::Normal, 0},
        {"pointer enters", [&] { test::SendEnter(button, inside); }, ButtonImage::Hover, 0},
        {"pointer moves over it", [&] { test::SendMouse(button, QEvent::MouseMove, inside, Qt::NoButton, {}); },
         ButtonImage::Hover, 0},
        {"pointer leaves", [&] { test::SendLeave(button); }, ButtonImage::Normal, 0},
        {"enters again", [&] { test::SendEnter(button, inside); }, ButtonImage::Hover, 0},
        {"press", [&] { test::SendMouse(button, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton); },
         ButtonImage::Normal, 0},
        {"release on it", [&] { test::SendMouse(button, QEvent::MouseButtonRelease, inside, Qt::LeftButton, {}); },
         ButtonImage::Normal, 1},
        {"next move over it", [&] { test::SendMouse(button, QEvent::MouseMove, inside, Qt::NoButton, {}); },
         ButtonImage::Hover, 1},
        {"press and drag off", [&] {
           // Press and drag are one step because the press alone was covered above; here leaving
           // with the button held has to cancel it.
           test::SendMouse(button, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton);
           test::SendMouse(button, QEvent::MouseMove, outside, Qt::NoButton, Qt::LeftButton);
         }, ButtonImage::Normal, 1},
        {"release off it: no click", [&] { test::SendMouse(button, QEvent::MouseButtonRelease, outside, Qt::LeftButton, {}); },
         ButtonImage::Normal, 1},
        {"disabled under the pointer", [&] {
           // The pointer enters first, so the hover is on when the button is disabled; the
           // disabled image must win even though the pointer stays.
           test::SendEnter(button, inside);
           button->setEnabled(false);
           test::SendMouse(button, QEvent::MouseMove, inside, Qt::NoButton, {});
         }, ButtonImage::Disabled, 1},
        {"enabled again", [&] {
           button->setEnabled(true);
           test::SendMouse(button, QEvent::MouseMove, inside, Qt::NoButton, {});
         }, ButtonImage::Hover, 1},
    };
    for (const Step& step : steps) {
      step.event();
      QVERIFY2(button->CurrentImage() == step.image, step.name);
      QVERIFY2(clicks.count() == step.clicks, step.name);
      // What is drawn is the chosen image, unscaled at the corner.
      const QPixmap& pixmap = button->Pixmap(step.image);
      // In a build without the images the pixmap is null, and the step then rests on the image
      // choice and the click total. Both sides are converted to RGB32 so that a different depth or
      // alpha channel does not count as a difference.
      if (!pixmap.isNull()) {
        QVERIFY2(button->grab().toImage().convertToFormat(QImage::Format_RGB32) ==
                     pixmap.toImage().convertToFormat(QImage::Format_RGB32).copy(button->rect()),
                 step.name);
      }
    }
  }

  void buttonImagesComeFromTheResources() {
    // The ids of the OK pair (4010, 4012) and the Cancel pair (4013, 4015) that the model hands
    // out.
    for (unsigned id : {4010u, 4012u, 4013u, 4015u}) {
      const QPixmap pixmap = LoadBitmapResource(id);
      if (pixmap.isNull()) QSKIP("the program's images are not linked into this build");
      QCOMPARE(pixmap.size(), QSize(70, 22));
    }
    QCOMPARE(LoadBitmapResource(IDB_PROMPT_BG).size(), QSize(PROMPT_WIDTH, PROMPT_HEIGHT));
    // 4011 lies between two ids in use but has no bitmap: an unknown id gives a null pixmap.
    QVERIFY(LoadBitmapResource(4011).isNull());
  }
};

}  // namespace kavrix

// Supplies main() with an application object and runs the slots. The class with Q_OBJECT sits in a
// .cpp file, so its moc file is included after it.
QTEST_MAIN(kavrix::PromptViewTest)
#include "prompt_view_test.moc"
