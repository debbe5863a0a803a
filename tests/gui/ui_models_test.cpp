// The prompt's and the bitmap button's behaviour, without any toolkit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/button_ex.h"
#include "text/lang.h"
#include "ui/prompt_dlg.h"

namespace kavrix {
namespace {

// The expected buttons are written out as numbers, so the model is held against fixed values and
// not its own constants. Modes other than PROMPT_OKCANCEL, here 2, -1 and 0x101 too, give the
// single OK button.
TEST(PromptModel, ModeDecidesTheButtonsTheirPlacesAndImages) {
  const PromptButton ok2{IDC_PROMPT_OK, {60, 90, 130, 112}, 4010, 4012, 4010};
  const PromptButton cancel{IDC_PROMPT_CANCEL, {170, 90, 240, 112}, 4013, 4015, 4013};
  const PromptButton ok1{IDC_PROMPT_OK, {214, 90, 284, 112}, 4010, 4012, 4010};
  struct Row {
    int mode;
    std::vector<PromptButton> buttons;
  };
  const Row rows[] = {
      {PROMPT_OKCANCEL, {ok2, cancel}}, {PROMPT_OK, {ok1}}, {2, {ok1}}, {-1, {ok1}}, {0x101, {ok1}},
  };
  for (const Row& row : rows) {
    CPromptDlg prompt;
    prompt.SetMode(row.mode);
    // Compares whole lists, so the order, OK before Cancel, is part of the check.
    EXPECT_EQ(prompt.Buttons(), row.buttons) << "mode " << row.mode;
  }
  // The pair sits symmetrically about the centre line; the single button
  // 16 pixels from the right and 15 from the bottom; all 70 x 22.
  EXPECT_EQ(ok2.rect.left + cancel.rect.right, PROMPT_WIDTH);
  // 300 - 284 = 16 across, and 127 - 112 = 15 down in the next check.
  EXPECT_EQ(PROMPT_WIDTH - ok1.rect.right, 16);
  EXPECT_EQ(PROMPT_HEIGHT - ok1.rect.bottom, 15);
  for (const PromptButton& b : {ok2, cancel, ok1}) {
    EXPECT_EQ(b.rect.Width(), 70);
    EXPECT_EQ(b.rect.Height(), 22);
  }
  EXPECT_LE(PROMPT_TEXT_RECT.bottom, 90);  // the message stays above the buttons
}

TEST(PromptModel, CommandsEndItWithTheirResults) {
  EXPECT_EQ(CPromptDlg::ResultForCommand(IDC_PROMPT_OK), IDOK);
  EXPECT_EQ(CPromptDlg::ResultForCommand(IDC_PROMPT_CANCEL), IDCANCEL);
  EXPECT_EQ(CPromptDlg::ResultForCommand(IDC_PROMPT_CANCEL_ALT), IDCANCEL);
  // The results IDOK and IDCANCEL are not commands themselves, nor are the neighbours of the known
  // ids. They give an empty optional, which leaves the prompt open.
  for (int other : {0, IDOK, IDCANCEL, IDC_PROMPT_TEXT, 125, 126, 129}) {
    EXPECT_FALSE(CPromptDlg::ResultForCommand(other).has_value()) << other;
  }
  EXPECT_EQ(CPromptDlg::ResultForClose(), IDCANCEL);
}

TEST(PromptModel, FaceScalesWithTheDpiRoundedAndStaysInOnePiece) {
  struct Case {
    int pixels, dpi, scaled;
  };
  // pixels * dpi / 96, with halves rounded away from zero: 127 at 120 is 158.75 and gives 159, 127
  // at 144 is 190.5 and gives 191, -1 at 144 is -1.5 and gives -2. A dpi of zero or below leaves
  // the value unscaled.
  for (const Case& c : {Case{300, 96, 300}, Case{300, 0, 300}, Case{300, -5, 300}, Case{127, 120, 159},
                        Case{127, 144, 191}, Case{300, 144, 450}, Case{1, 143, 1}, Case{-60, 144, -90},
                        Case{-1, 144, -2}, Case{22, 192, 44}}) {
    EXPECT_EQ(ScaleForDpi(c.pixels, c.dpi), c.scaled) << c.pixels << " at " << c.dpi;
  }
  // Scaled on each edge: the message still ends above the buttons and the
  // pair of buttons still sits symmetrically about the face's centre line.
  for (int dpi : {96, 120, 144, 168, 192}) {
    CPromptDlg prompt;
    prompt.SetMode(PROMPT_OKCANCEL);
    const std::vector<PromptButton> buttons = prompt.Buttons();
    // Scaling works on the edges, not on the width. At 120 dpi the left edge 60 becomes 75 and
    // Cancel's right edge 240 becomes 300; their sum 375 is the scaled face width.
    const PromptRect ok = ScaleForDpi(buttons[0].rect, dpi);
    const PromptRect cancel = ScaleForDpi(buttons[1].rect, dpi);
    EXPECT_LE(ScaleForDpi(PROMPT_TEXT_RECT, dpi).bottom, ok.top) << dpi;
    EXPECT_EQ(ok.left + cancel.right, ScaleForDpi(PROMPT_WIDTH, dpi)) << dpi;
    // Edges rounded one by one can change a width by a pixel: at 168 dpi OK runs from 105 to 228,
    // which is 123, and Cancel from 298 to 420, which is 122.
    EXPECT_NEAR(ok.Width(), cancel.Width(), 1) << dpi;
  }
}

TEST(PromptModel, KeepsWhatItWasGivenUnchanged) {
  CPromptDlg prompt;
  EXPECT_EQ(prompt.Left(), 0);
  EXPECT_EQ(prompt.Top(), 0);
  EXPECT_EQ(prompt.Mode(), 0);
  EXPECT_EQ(prompt.Text(), "");
  // Far outside any usual screen: the model stores a position without clamping it, and the text
  // without changing its bytes.
  prompt.SetPosition(-4000, 99999);
  prompt.SetText("升级成功.");
  EXPECT_EQ(prompt.Left(), -4000);
  EXPECT_EQ(prompt.Top(), 99999);
  EXPECT_EQ(prompt.Text(), "升级成功.");
}

enum class Ev { Enter, MoveInside, Leave, Press, ReleaseInside, ReleaseOutside, CaptureLost };

// click defaults to false, so a row names it only where the event must produce a click.
struct ButtonStep {
  Ev event;
  ButtonImage image;  // shown after the event
  bool click = false;
};

// Turns an event into the model's call. Enter and MoveInside are the same call, because the model
// learns only whether the pointer is inside. click is cleared first, since only a release can set
// it.
void Apply(CButtonEx& button, Ev event, bool& click) {
  click = false;
  switch (event) {
    case Ev::Enter:
    case Ev::MoveInside:
      button.OnMouseMove(true);
      break;
    case Ev::Leave:
      button.OnMouseMove(false);
      break;
    case Ev::Press:
      button.OnLButtonDown();
      break;
    case Ev::ReleaseInside:
      click = button.OnLButtonUp(true);
      break;
    case Ev::ReleaseOutside:
      click = button.OnLButtonUp(false);
      break;
    case Ev::CaptureLost:
      button.OnCaptureLost();
      break;
  }
}

TEST(ButtonModel, PointerEventsChooseTheImageAndTheClick) {
  using I = ButtonImage;
  struct Row {
    const char* name;
    std::vector<ButtonStep> steps;
  };
  // The rows differ in what ends a press: a release inside clicks, while leaving or losing the
  // capture drops it. Re-entering after a drag off shows Hover, not Normal, which proves that the
  // press is gone.
  const Row rows[] = {
      {"hover on enter, normal on leave", {{Ev::Enter, I::Hover}, {Ev::MoveInside, I::Hover}, {Ev::Leave, I::Normal}}},
      {"press shows normal; release clicks; hover again after the next move",
       {{Ev::Enter, I::Hover}, {Ev::Press, I::Normal}, {Ev::MoveInside, I::Normal},
        {Ev::ReleaseInside, I::Normal, true}, {Ev::MoveInside, I::Hover}, {Ev::Leave, I::Normal}}},
      {"dragging off a pressed button cancels the press",
       {{Ev::Enter, I::Hover}, {Ev::Press, I::Normal}, {Ev::Leave, I::Normal}, {Ev::ReleaseOutside, I::Normal}}},
      {"coming back before the release does not revive the press",
       {{Ev::Enter, I::Hover}, {Ev::Press, I::Normal}, {Ev::Leave, I::Normal}, {Ev::Enter, I::Hover},
        {Ev::ReleaseInside, I::Hover}}},
      {"a press that loses the capture gives no click",
       {{Ev::Enter, I::Hover}, {Ev::Press, I::Normal}, {Ev::CaptureLost, I::Normal}, {Ev::ReleaseInside, I::Normal}}},
      {"leaving without the capture changes nothing",
       {{Ev::Enter, I::Hover}, {Ev::Press, I::Normal}, {Ev::ReleaseInside, I::Normal, true}, {Ev::Leave, I::Normal},
        {Ev::Enter, I::Hover}}},
      {"a release without a press is no click and keeps the hover",
       {{Ev::Enter, I::Hover}, {Ev::ReleaseInside, I::Hover}}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure inside the loop, where the step number alone would not tell
    // which sequence broke.
    SCOPED_TRACE(row.name);
    // A fresh button per row, so that no press or hover carries over from the row before.
    CButtonEx button;
    EXPECT_EQ(button.Image(false), I::Normal);
    int index = 0;
    for (const ButtonStep& step : row.steps) {
      bool click = false;
      Apply(button, step.event, click);
      EXPECT_EQ(button.Image(false), step.image) << "step " << index;
      EXPECT_EQ(click, step.click) << "step " << index;
      EXPECT_EQ(button.Image(true), I::Disabled) << "step " << index;  // disabled wins always
      ++index;
    }
  }
}

TEST(ButtonModel, KeepsTheLow16BitsOfItsImageIds) {
  CButtonEx button;
  // 0x10000 + 4010 loses its high part and gives 4010; 0xFFFF0FAA gives 0x0FAA, which is 4010 as
  // well.
  button.LoadBitmaps(0x10000u + 4010, 4012, 0xFFFF0FAAu);
  EXPECT_EQ(button.NormalBitmap(), 4010u);
  EXPECT_EQ(button.HoverBitmap(), 4012u);
  EXPECT_EQ(button.DisabledBitmap(), 0x0FAAu);
}

}  // namespace
}  // namespace kavrix
